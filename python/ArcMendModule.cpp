// arcmend._arcmend: the native part of the Python package, over the C++
// library. The run goes on a thread of its own without the GIL, so that other
// Python threads run meanwhile; the calling thread waits for it and looks at
// the signals every tenth of a second, so that Ctrl-C stops the run through
// its cancel flag and comes out as KeyboardInterrupt once the run has
// cleaned up.
#include <Python.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "arcmend/arcmend.hpp"

namespace py = pybind11;

namespace {

constexpr std::chrono::milliseconds SignalCheckInterval{100};

py::bytes Bytes(const std::string& Text) {
    return {Text.data(), Text.size()};
}

// A path as os.fsdecode gives it; None for an empty one.
py::object PathText(const std::filesystem::path& Path) {
    if (Path.empty()) {
        return py::none();
    }
    const std::string& Text = Path.native();
    PyObject* Decoded = PyUnicode_DecodeFSDefaultAndSize(Text.data(), Py_ssize_t(Text.size()));
    if (Decoded == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(Decoded);
}

// A name read as the window reads it: UTF-8 when its bytes are, else code
// page 437, ZIP's original code page, which decodes any bytes.
py::str NameText(const std::string& Name) {
    PyObject* Text = PyUnicode_DecodeUTF8(Name.data(), Py_ssize_t(Name.size()), "strict");
    if (Text == nullptr) {
        PyErr_Clear();
        Text = PyUnicode_Decode(Name.data(), Py_ssize_t(Name.size()), "cp437", "strict");
    }
    if (Text == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::str>(Text);
}

// What the caller asked for, and what came back through the callbacks.
struct TCall {
    py::object OnEntry;
    py::object OnProgress;
    py::object Cancel;  // an object with is_set(), such as threading.Event
    std::atomic<bool> Stop{false};
    // The first exception of a callback (or of Cancel.is_set), which stops
    // the run and is raised in place of its result.
    std::optional<py::error_already_set> CallbackError;
    // The KeyboardInterrupt (or whatever a signal handler raised).
    std::optional<py::error_already_set> Interrupt;

    // Runs Callback with the GIL, then looks at the caller's cancel; an
    // exception of either stops the run. Called from either thread.
    template <typename TCallback>
    void Guarded(TCallback&& Callback) {
        py::gil_scoped_acquire Gil;
        if (CallbackError) {
            return;
        }
        try {
            Callback();
            LookAtCancel();
        } catch (py::error_already_set& Error) {
            CallbackError = std::move(Error);
            Stop = true;
        }
    }

    // With the GIL.
    void LookAtCancel() {
        if (!Cancel.is_none() && !Stop && py::bool_(Cancel.attr("is_set")())) {
            Stop = true;
        }
    }

    arcmend::options Options(bool Verify, bool Partial, bool DryRun, int Jobs) {
        arcmend::options How;
        How.verify = Verify;
        How.partial = Partial;
        How.dry_run = DryRun;
        How.jobs = Jobs;
        How.cancel = &Stop;
        if (!OnEntry.is_none()) {
            How.on_entry = [this](const arcmend::entry& Found) {
                Guarded([&] { OnEntry(Found); });
            };
        }
        if (!OnProgress.is_none()) {
            How.on_progress = [this](uint64_t Position, uint64_t Size) {
                Guarded([&] { OnProgress(Position, Size); });
            };
        }
        return How;
    }

    // With the GIL: a signal's exception, or the caller's cancel, stops the
    // run.
    void Look() {
        if (!Interrupt && PyErr_CheckSignals() != 0) {
            Interrupt.emplace();
            Stop = true;
        }
        Guarded([] {});
    }
};

// Runs Work on a thread of its own, and looks at the signals and the
// caller's cancel every SignalCheckInterval until it is done. Called with
// the GIL, which is released while the run goes.
template <typename TWork>
void RunWatched(TCall& Call, TWork&& Work) {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    py::gil_scoped_release NoGil;
    std::thread Runner([&] {
        Work();
        const std::lock_guard<std::mutex> Hold(Lock);
        Finished = true;
        Done.notify_all();
    });
    std::unique_lock<std::mutex> Hold(Lock);
    while (!Done.wait_for(Hold, SignalCheckInterval, [&] { return Finished; })) {
        Hold.unlock();
        {
            py::gil_scoped_acquire Gil;
            Call.Look();
        }
        Hold.lock();
    }
    Hold.unlock();
    Runner.join();
}

py::tuple Repair(const py::bytes& Input, const py::bytes& Output, bool Verify, bool Partial,
                 bool DryRun, int Jobs, py::object OnEntry, py::object OnProgress,
                 py::object Cancel, const py::object& Failure) {
    TCall Call;
    Call.OnEntry = std::move(OnEntry);
    Call.OnProgress = std::move(OnProgress);
    Call.Cancel = std::move(Cancel);
    const arcmend::options How = Call.Options(Verify, Partial, DryRun, Jobs);
    const std::string InputPath = Input;
    const std::string OutputPath = Output;
    std::optional<arcmend::result> Result;
    std::exception_ptr Error;
    Call.Guarded([] {});  // a cancel set before the run stops it before it reads anything
    RunWatched(Call, [&] {
        try {
            Result = arcmend::repair_file(InputPath, OutputPath, How);
        } catch (...) {
            Error = std::current_exception();
        }
    });
    if (Call.Interrupt) {
        throw std::move(*Call.Interrupt);
    }
    if (Call.CallbackError) {
        throw std::move(*Call.CallbackError);
    }
    if (Error) {
        try {
            std::rethrow_exception(Error);
        } catch (const arcmend::error& Failed) {
            const bool Cancelled = dynamic_cast<const arcmend::cancelled*>(&Failed) != nullptr;
            const py::object Number =
                Failed.code() ? py::object(py::int_(Failed.code().value())) : py::none();
            PyErr_SetObject(Failure.ptr(),
                            py::make_tuple(py::str(Failed.what()), PathText(Failed.path()),
                                           py::str(Failed.reason()), Number, Cancelled)
                                .ptr());
            throw py::error_already_set();
        }
    }
    py::list GivenBack;
    for (const arcmend::partial_entry& Entry : Result->given_back) {
        GivenBack.append(py::make_tuple(Entry.offset, Bytes(Entry.name), Entry.bytes));
    }
    const arcmend::entry_counts& Counts = Result->counts;
    return py::make_tuple(PathText(Result->input), PathText(Result->output),
                          PathText(Result->partial_output), py::cast(std::move(Result->entries)),
                          py::make_tuple(Counts.found, Counts.ok, Counts.corrupted, Counts.verified,
                                         Counts.not_checked),
                          GivenBack, py::str(Result->report));
}

// The fields of an entry in the order of its constructor, for pickling (a
// Dask worker sends its results back pickled).
py::tuple EntryState(const arcmend::entry& Entry) {
    return py::make_tuple(Bytes(Entry.name), Entry.offset, Entry.method, Entry.flags,
                          Entry.compressed_size, Entry.uncompressed_size, Entry.crc32, Entry.kept,
                          Entry.checked, Entry.reason, Entry.reason_text, Entry.detail,
                          Entry.warnings);
}

arcmend::entry EntryFromState(const py::tuple& State) {
    if (State.size() != 13) {
        throw std::runtime_error("an Entry's state has 13 fields");
    }
    arcmend::entry Entry;
    Entry.name = State[0].cast<std::string>();
    Entry.offset = State[1].cast<uint64_t>();
    Entry.method = State[2].cast<uint16_t>();
    Entry.flags = State[3].cast<uint16_t>();
    Entry.compressed_size = State[4].cast<uint64_t>();
    Entry.uncompressed_size = State[5].cast<uint64_t>();
    Entry.crc32 = State[6].cast<uint32_t>();
    Entry.kept = State[7].cast<bool>();
    Entry.checked = State[8].cast<bool>();
    Entry.reason = State[9].cast<std::string>();
    Entry.reason_text = State[10].cast<std::string>();
    Entry.detail = State[11].cast<std::string>();
    Entry.warnings = State[12].cast<std::vector<std::string>>();
    return Entry;
}

void BindEntry(py::module_& Module) {
    using arcmend::entry;
    py::class_<entry>(Module, "Entry",
                      "One local file header found in the input, or one entry rebuilt from its "
                      "central directory, with its verdict.")
        .def_property_readonly(
            "name", [](const entry& Entry) { return Bytes(Entry.name); },
            "The name's bytes as the archive holds them; b'' when they could not be read.")
        .def_property_readonly(
            "name_str", [](const entry& Entry) { return NameText(Entry.name); },
            "The name as text: UTF-8 when its bytes are, else code page 437.")
        .def_readonly("offset", &entry::offset, "The local header's offset in the input.")
        .def_readonly("method", &entry::method, "The compression method's number.")
        .def_readonly("flags", &entry::flags, "The general purpose flags.")
        .def_readonly("compressed_size", &entry::compressed_size)
        .def_readonly("uncompressed_size", &entry::uncompressed_size)
        .def_readonly("crc32", &entry::crc32)
        .def_readonly("kept", &entry::kept, "Whether the entry is in the output.")
        .def_property_readonly(
            "verdict", [](const entry& Entry) { return Entry.kept ? "ok" : "corrupted"; },
            "'ok' for a kept entry, 'corrupted' for one left out.")
        .def_readonly("checked", &entry::checked,
                      "Whether the data was decoded and compared (verify=True).")
        .def_readonly("reason", &entry::reason,
                      "The reason's stable code: 'sound', 'verified', 'crc-mismatch', ...")
        .def_readonly("reason_text", &entry::reason_text, "The reason's sentence.")
        .def_property_readonly(
            "detail",
            [](const entry& Entry) {
                return py::reinterpret_steal<py::str>(PyUnicode_DecodeUTF8(
                    Entry.detail.data(), Py_ssize_t(Entry.detail.size()), "replace"));
            },
            "What the reason alone does not say (a decoder's message); often ''.")
        .def_readonly("warnings", &entry::warnings, "The codes of a kept entry's warnings.")
        .def("__repr__",
             [](const entry& Entry) {
                 return "<arcmend.Entry " + py::repr(Bytes(Entry.name)).cast<std::string>() +
                        " at " + std::to_string(Entry.offset) + ": " +
                        (Entry.kept ? "ok" : "corrupted") + ", " + Entry.reason + ">";
             })
        .def(py::pickle(&EntryState, &EntryFromState));
}

}  // namespace

PYBIND11_MODULE(_arcmend, Module) {
    Module.doc() = "The native part of the arcmend package; use the package itself.";
    Module.attr("__version__") = arcmend::version();
    static py::exception<arcmend::error> Failure(Module, "Failure");
    BindEntry(Module);
    Module.def(
        "repair",
        [](const py::bytes& Input, const py::bytes& Output, bool Verify, bool Partial, bool DryRun,
           int Jobs, py::object OnEntry, py::object OnProgress, py::object Cancel) {
            return Repair(Input, Output, Verify, Partial, DryRun, Jobs, std::move(OnEntry),
                          std::move(OnProgress), std::move(Cancel), Failure);
        },
        py::arg("input"), py::arg("output"), py::arg("verify"), py::arg("partial"),
        py::arg("dry_run"), py::arg("jobs"), py::arg("on_entry"), py::arg("on_progress"),
        py::arg("cancel"),
        "Repairs one archive; arcmend.repair() is the function to call. Raises Failure with "
        "(message, filename, reason, errno or None, cancelled) when the run fails.");
}
