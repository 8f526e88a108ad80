// A fresh folder for one test, removed with everything in it afterwards.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

class TTempDir {
  public:
    TTempDir() {
        std::string Template =
            (std::filesystem::temp_directory_path() / "arcmend-test-XXXXXX").string();
        // mkdtemp replaces the X's in place, so it needs a writable buffer, and Template holds the
        // real name only after the call. If it throws, the destructor does not run, and there is
        // no folder to remove.
        if (::mkdtemp(Template.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        FPath = Template;
    }
    ~TTempDir() {
        // The error_code overload keeps a failed removal from throwing, which in a destructor
        // would end the whole test program.
        std::error_code Ignored;
        std::filesystem::remove_all(FPath, Ignored);
    }
    // A copy would remove the same folder a second time, while the other object still uses it.
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    std::string operator/(const std::string& Name) const { return (FPath / Name).string(); }
    const std::filesystem::path& Path() const { return FPath; }

    static void WriteFile(const std::string& Path, const std::string& Bytes) {
        // The temporary stream closes at the end of this statement, so the bytes can be read back
        // at once.
        std::ofstream(Path, std::ios::binary) << Bytes;
    }
    static std::string ReadFile(const std::string& Path) {
        std::ifstream In(Path, std::ios::binary);
        return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
    }
    // Names in the folder, sorted.
    std::vector<std::string> Names() const {
        std::vector<std::string> Result;
        for (const auto& Entry : std::filesystem::directory_iterator(FPath)) {
            Result.push_back(Entry.path().filename().string());
        }
        // directory_iterator gives no fixed order; sorting lets tests compare whole lists.
        std::sort(Result.begin(), Result.end());
        return Result;
    }

  private:
    std::filesystem::path FPath;
};
