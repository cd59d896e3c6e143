// jemalloc reads its settings from this symbol at start-up. Large repairs spent most of their time
// in first-touch page faults of their input and output buffers: transparent huge pages for what
// jemalloc hands out (and its own metadata) cut those faults by a factor of 512.
extern "C" {
extern const char* malloc_conf;
const char* malloc_conf = "thp:always,metadata_thp:auto";
}
