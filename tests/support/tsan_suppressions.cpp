// Debian's cpp-httplib is a prebuilt library without ThreadSanitizer's
// instrumentation. Its function-local statics (tables it builds on its first
// request) are guarded by a check the sanitizer cannot see, so two first
// requests at once look like a race on the library's own data. Only the
// memory calls the library itself makes (memcpy, memcmp and the like) are
// ignored: our request handlers, though the library calls them, stay checked.
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libcpp-httplib.so\n";
}
