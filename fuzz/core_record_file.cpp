// fuzz-deps: core client os
// The tagged record list reader over arbitrary input, then its round trip:
// whatever list was read, saving it and reading it back gives the same list.
// The other readers run over the same bytes for memory safety.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "client/debug_log.h"
#include "core/record_file.h"

namespace {
void check(bool condition) {
  // Aborting makes the fuzzer record the input as a crash; unlike assert, it also works with
  // NDEBUG defined.
  if (!condition) std::abort();
}
bool same_string(const char* a, const char* b) {
  // A null string equals only another null, so a list that came back with "" in place of null
  // would count as changed.
  return (!a && !b) || (a && b && std::strcmp(a, b) == 0);
}
bool same_list(const extra_desc* a, const extra_desc* b) {
  for (; a && b; a = a->next, b = b->next) {
    if (a->number1 != b->number1 || a->number2 != b->number2 || a->number3 != b->number3) return false;
    if (!same_string(a->a_string, b->a_string) || !same_string(a->s_string, b->s_string) ||
        !same_string(a->l_string, b->l_string)) {
      return false;
    }
  }
  // The loop stops when either list runs out; only lists of equal length have both pointers null
  // here.
  return !a && !b;
}
FILE* open_bytes(const uint8_t* data, size_t size) {
  FILE* f = std::tmpfile();
  if (f) {
    std::fwrite(data, 1, size, f);
    // Writing left the position at the end, and a stream needs repositioning between writing and
    // reading. The caller closes the file.
    std::rewind(f);
  }
  return f;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The static initialiser runs the call once per process, on the first input; the comma
  // expression only supplies a value to store.
  static bool quiet = (disable_library_code_notify(), true);
  (void)quiet;
  FILE* f = open_bytes(data, size);
  if (!f) return 0;
  extra_desc* list = nullptr;
  int count = fget_extra_list(f, &list);
  int listed = 0;
  for (extra_desc* e = list; e; e = e->next) ++listed;
  // The returned count must equal the number of linked records, whatever the input held.
  check(count == listed);

  FILE* saved = std::tmpfile();
  if (saved) {
    save_extra_list(saved, list);
    std::rewind(saved);
    extra_desc* back = nullptr;
    // The original list stays allocated until the comparison below is done; each list is then
    // freed separately.
    check(fget_extra_list(saved, &back) == count);
    check(same_list(list, back));
    free_string_list(&back);
    std::fclose(saved);
  }
  free_string_list(&list);

  std::rewind(f);
  fget_user_entered_string_list(f, &list);
  free_string_list(&list);

  // Rewinding also clears the end-of-file mark left by the reader above, without which the loop
  // below would not run.
  std::rewind(f);
  std::vector<char> out(FGET_POUND_STRING_SIZE);
  fblock block;
  dblock doubles;
  // At most eight rounds of the eight readers, each going on where the last one stopped. The bound
  // ends the loop even if a reader makes no progress.
  for (int step = 0; step < 64 && !std::feof(f); ++step) {
    switch (step % 8) {
      case 0: fget_line(f, out.data(), 7); break;
      case 1: fget_tag(f, out.data(), 5); break;
      case 2: fget_long(f, out.data(), 9); break;
      case 3: fget_tilde_string(f, out.data()); break;
      case 4: fget_semi_string(f, out.data()); break;
      case 5: fget_pound_string(f, out.data()); break;
      case 6: fget_block(f, &block); break;
      default: fget_dblock(f, &doubles); break;
    }
  }
  std::fclose(f);
  return 0;
}
