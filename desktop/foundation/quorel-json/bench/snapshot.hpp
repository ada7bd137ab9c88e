#pragma once

#include <string>

// A 10 MB document shaped like a store snapshot (media records with their
// transcript tokens), or the file that QUOREL_JSON_BENCH_FILE names.
const std::string& snapshot_document();
