// ThreadSanitizer suppressions for the transport's tests, linked into their
// executables only. The system's gRPC (with its abseil) and protobuf are not
// built with the sanitizer, so their own synchronisation is invisible to it;
// nor is zlib, which gRPC's own threads run over the buffers it hands them.
// Only frames inside those libraries are listed; a race with frames of ours
// alone still reports.

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
extern "C" const char* __tsan_default_suppressions() {
  return "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libprotobuf.so\n"
         "race:libgrpc.so\n"
         "race:libgpr.so\n"
         "race:libgrpc++.so\n"
         "race:libprotobuf.so\n"
         "race:libabsl_\n"
         "race:libz.so\n"
         "deadlock:libgrpc.so\n"
         "deadlock:libabsl_\n";
}
#endif
#endif
