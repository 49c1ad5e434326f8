// talkery-show-version PROGRAM.exe: prints the version resource of a Windows program, one
// "Name: value" line each for ProductName, ProductVersion, FileDescription and FileVersion, read
// with the system's version calls. Exits with 1 when the program has no version resource.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::string Utf8(const wchar_t* text) {
  const int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 2) {
    std::fputs("usage: talkery-show-version PROGRAM.exe\n", stderr);
    return 2;
  }
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(argv[1], &ignored);
  if (size == 0) return 1;
  std::vector<unsigned char> info(size);
  if (!GetFileVersionInfoW(argv[1], 0, size, info.data())) return 1;
  struct Translation {
    WORD language;
    WORD code_page;
  }* translation = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation",
                      reinterpret_cast<void**>(&translation), &length) ||
      length < sizeof *translation) {
    return 1;
  }
  for (const wchar_t* name :
       {L"ProductName", L"ProductVersion", L"FileDescription", L"FileVersion"}) {
    wchar_t path[128];
    swprintf(path, 128, L"\\StringFileInfo\\%04x%04x\\%ls", translation->language,
             translation->code_page, name);
    wchar_t* value = nullptr;
    UINT chars = 0;
    const bool found =
        VerQueryValueW(info.data(), path, reinterpret_cast<void**>(&value), &chars) && chars > 0;
    std::printf("%s: %s\n", Utf8(name).c_str(), found ? Utf8(value).c_str() : "");
  }
  return 0;
}
