// A shared library that is no windows module: it loads, but has no entry point.
extern "C" int CorvaneSomethingElse() {
    return 1;
}
