// The ways to bring one listed file to a client, cheapest first: a patch
// from a file the client already has, a chain of two patches (from a file
// it has into an earlier version the server keeps, named in a "#via" line,
// then from that into the listed file; only where cheaper than the
// object), the compressed object, the raw file.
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
  enum kind_t { raw, object, patch, chain } kind = raw;
  std::string name;         // the object or patch below the served root ("" for raw)
  std::string from;         // the base's SHA-256 (patch and chain)
  bool difference = false;  // a difference patch (update/bsdiff_patch.h), else a zstd frame
  std::string object_hash;  // the object's or patch's SHA-256 ("" for raw)
  int64_t bytes = 0;        // bytes it moves (a chain: both patches)
  // A chain: the fields above are its first patch's (from the base into
  // the file via), except bytes; then the second patch, from via to the
  // listed file.
  std::string via;             // the intermediate file's SHA-256
  int64_t via_size = 0;        // and size
  int64_t first_bytes = 0;     // the first patch's size
  std::string then_name;       // the second patch
  bool then_difference = false;
  std::string then_hash;
  int64_t then_bytes = 0;
  // The first (step 0) or second (step 1) patch of a chain as a patch
  // route of its own.
  zarn_patch_route step(int which) const;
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
  // vias are the index's "#via" files: chains pass only through them.
  explicit zarn_patch_routes(std::vector<zarn_patch_index_record> records,
                             std::vector<zarn_patch_index_via> vias = {});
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
  std::vector<zarn_patch_index_via> vias_;         // by SHA-256, one per file
  // The records into the file hash.
  std::pair<std::vector<zarn_patch_index_record>::const_iterator,
            std::vector<zarn_patch_index_record>::const_iterator>
  into(const std::string& hash) const;
  // The size of the "#via" file hash, -1 when the index names none.
  int64_t via_size(const std::string& hash) const;
};

#endif
