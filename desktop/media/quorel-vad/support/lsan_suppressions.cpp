// Compiled into the executables that load ONNX Runtime in sanitizer builds.
// Loading the library keeps one small allocation of a static initialiser
// that it never frees; the leak checker reads its suppressions from this
// function of the executable.

#if defined(__SANITIZE_ADDRESS__)
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so.1\n"; }
#endif
