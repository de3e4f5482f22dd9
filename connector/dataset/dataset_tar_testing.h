#pragma once

// Test controls of DataSet::gen_tar_archive. Production code never calls them.

namespace for_tests {

// `pause` (null: none) runs in every generation of a pair between publishing the archive and
// publishing its index, so that a test can widen the window in which another generation's
// renames could fall.
void set_between_pair_publications(void (*pause)());

}  // namespace for_tests
