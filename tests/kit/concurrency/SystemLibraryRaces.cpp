// ThreadSanitizer reads these suppressions from the test program itself (the suites' environment
// carries no options file). They drop races reported inside system libraries that are not built
// with it: their own locks and atomics (fontconfig's caches, glib's slices, harfbuzz's language
// tags, libc's time zone behind cairo's creation date, ICU's once-only loading of its
// normalisation and break data) are invisible to it. A report is dropped only when one of these
// libraries is on its stack; the document exports reach them through pango and cairo, the text
// helpers through ICU.

extern "C" const char* __tsan_default_suppressions() {
    return "race:libfontconfig.so\n"
           "race:libglib-2.0.so\n"
           "race:libharfbuzz.so\n"
           "race:libpango-1.0.so\n"
           "race:libpangocairo-1.0.so\n"
           "race:libpangoft2-1.0.so\n"
           "race:libcairo.so\n"
           "race:libfreetype.so\n"
           "race:libicuuc.so\n"
           "race:libicui18n.so\n";
}
