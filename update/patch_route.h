// The ways to bring one listed file to a client, cheapest first: a patch
// from a file the client already has, the compressed object, the raw file.
// The updater takes the first and falls back to the next on any failure
// (the object or patch missing, refused by the decoder, a base that no
// longer hashes to the patch's FROM, a result without the listed SHA-256);
// the raw file always comes last.
#ifndef VANDREL_UPDATE_PATCH_ROUTE_H
#define VANDREL_UPDATE_PATCH_ROUTE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "update/patch_index.h"

struct zarn_patch_route {
  enum kind_t { raw, object, patch } kind = raw;
  std::string name;         // the object or patch below the served root ("" for raw)
  std::string from;         // the base's SHA-256 (patch only)
  bool difference = false;  // a difference patch (update/bsdiff_patch.h), else a zstd frame
  std::string object_hash;  // the object's or patch's SHA-256 ("" for raw)
  int64_t bytes = 0;        // bytes it moves
};

class zarn_patch_routes {
 public:
  // The largest file a client patches: the decoder's window (2 GiB); a
  // larger file takes the object or the raw route.
  static constexpr int64_t max_patched_size = int64_t(1) << 31;

  // Takes the records of a checked index and keeps, per rebuilt file, only
  // the cheapest compressed object and the cheapest patch from each base
  // (an index that names many ways to one file costs one route per base at
  // hand, not one per line); the records are held once.
  explicit zarn_patch_routes(std::vector<zarn_patch_index_record> records);
  // The routes to the file with SHA-256 to_hash and raw_size bytes,
  // cheapest first, the raw file last. have_base(hash) says whether a file
  // with that SHA-256 is at hand (the caller hashes it again before use).
  // Routes that move no fewer bytes than the raw file are left out.
  std::vector<zarn_patch_route> routes(const std::string& to_hash, int64_t raw_size,
                                       const std::function<bool(const std::string&)>& have_base) const;
  // The SHA-256 of the file that the object or patch called name, with
  // that size and SHA-256, rebuilds; "" when the index names none such.
  std::string target_of(const std::string& name, int64_t size, const std::string& hash) const;

 private:
  std::vector<zarn_patch_index_record> records_;  // by TO, then FROM: one per pair
  std::vector<size_t> by_name_;                    // indexes into records_, by NAME
};

#endif
