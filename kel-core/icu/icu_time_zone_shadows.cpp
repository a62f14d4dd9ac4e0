// Debian's libicuuc.a is compiled for executables: its platform layer reads
// the C library's `timezone` and `tzname` variables through PC-relative
// addresses, which a shared object cannot resolve against libc. These
// hidden definitions give those references a home inside the module. Only
// ICU's default-time-zone probe reads them, and nothing here asks ICU for a
// time zone; should anything ever do so it would see UTC.
extern "C" {
__attribute__((visibility("hidden"))) long __timezone = 0;
__attribute__((visibility("hidden"))) char* tzname[2] = {const_cast<char*>("UTC"), const_cast<char*>("UTC")};
}
