#include "EntryNameText.h"

#include <iconv.h>

#include <QStringDecoder>
#include <memory>
#include <type_traits>

namespace {

struct TIconvClose {
    void operator()(iconv_t Descriptor) const { ::iconv_close(Descriptor); }
};
using TIconv = std::unique_ptr<std::remove_pointer_t<iconv_t>, TIconvClose>;

QString FromCodePage437(const std::string& Bytes) {
    const iconv_t Opened = ::iconv_open("UTF-8", "CP437");
    if (Opened == reinterpret_cast<iconv_t>(-1)) {
        // Without the C library's code page tables the bytes stay readable
        // for ASCII, the part of code page 437 that names mostly use.
        return QString::fromLatin1(Bytes.data(), static_cast<qsizetype>(Bytes.size()));
    }
    const TIconv Converter(Opened);
    // Every code page 437 character lies in the Basic Multilingual Plane,
    // so it takes at most three bytes of UTF-8.
    std::string In = Bytes;
    std::string Out(In.size() * 3, '\0');
    char* InPtr = In.data();
    size_t InLeft = In.size();
    char* OutPtr = Out.data();
    size_t OutLeft = Out.size();
    ::iconv(Converter.get(), &InPtr, &InLeft, &OutPtr, &OutLeft);
    Out.resize(Out.size() - OutLeft);
    return QString::fromStdString(Out);
}

}  // namespace

QString EntryNameText(const std::string& Bytes) {
    // Stateless, and keeping a leading byte order mark: the name is decoded
    // whole and shown as it is.
    QStringDecoder Utf8(QStringConverter::Utf8, QStringConverter::Flag::Stateless |
                                                    QStringConverter::Flag::ConvertInitialBom);
    QString Text = Utf8(QByteArrayView(Bytes.data(), static_cast<qsizetype>(Bytes.size())));
    if (!Utf8.hasError()) {
        return Text;
    }
    return FromCodePage437(Bytes);
}
