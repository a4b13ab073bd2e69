// Debian's cpp-httplib is a prebuilt library without ThreadSanitizer's
// instrumentation: the synchronisation inside it (its thread pool, the guards
// of its function-local statics) is invisible to the sanitizer, which then
// reports its workers' accesses to shared library data as races. Our own code
// stays fully checked.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}
