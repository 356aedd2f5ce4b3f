// The cheapest ways to a listed file.
#include "update/patch_route.h"

#include <algorithm>

// Splits a chain into its two single patches: 0 rebuilds the via file from the base, any other
// value rebuilds the target from the via file. The cost comes from first_bytes or then_bytes
// because bytes holds the sum for a chain. routes fills those fields for chains only.
zarn_patch_route zarn_patch_route::step(int which) const {
  zarn_patch_route r;
  r.kind = patch;
  if (which == 0) {
    r.name = name;
    r.from = from;
    r.difference = difference;
    r.object_hash = object_hash;
    r.bytes = first_bytes;
  } else {
    r.name = then_name;
    r.from = via;
    r.difference = then_difference;
    r.object_hash = then_hash;
    r.bytes = then_bytes;
  }
  return r;
}

zarn_patch_routes::zarn_patch_routes(std::vector<zarn_patch_index_record> records,
                                     std::vector<zarn_patch_index_via> vias)
    : records_(std::move(records)), vias_(std::move(vias)) {
  // One size per "#via" file: the first line naming it.
  std::stable_sort(vias_.begin(), vias_.end(),
                   [](const zarn_patch_index_via& a, const zarn_patch_index_via& b) { return a.hash < b.hash; });
  // unique keeps the first of equal neighbours; the stable sort left them in index order, so that
  // is the first line naming the file.
  vias_.erase(std::unique(vias_.begin(), vias_.end(),
                          [](const zarn_patch_index_via& a, const zarn_patch_index_via& b) {
                            return a.hash == b.hash;
                          }),
              vias_.end());
  vias_.shrink_to_fit();
  // By rebuilt file, then base ("" first: the object), cheapest first; the
  // first of each (TO, FROM) pair stays.
  std::sort(records_.begin(), records_.end(),
            [](const zarn_patch_index_record& a, const zarn_patch_index_record& b) {
              if (a.to != b.to) return a.to < b.to;
              if (a.from != b.from) return a.from < b.from;
              if (a.size != b.size) return a.size < b.size;
              return a.name < b.name;
            });
  // Packs the kept records to the front in one pass. With sizes 200 and 300 for the same TO and
  // FROM, 200 sorts first and stays, and 300 is passed over.
  size_t kept = 0;
  for (size_t i = 0; i < records_.size(); i++) {
    if (kept > 0 && records_[kept - 1].to == records_[i].to &&
        records_[kept - 1].from == records_[i].from)
      continue;
    // The test avoids moving a record onto itself while nothing has been dropped yet.
    if (kept != i) records_[kept] = std::move(records_[i]);
    kept++;
  }
  records_.resize(kept);
  records_.shrink_to_fit();
  // by_name_ holds positions in records_, so it is built only after sorting and packing; any later
  // reordering of records_ would make it wrong.
  by_name_.resize(kept);
  for (size_t i = 0; i < kept; i++) by_name_[i] = i;
  std::sort(by_name_.begin(), by_name_.end(),
            [this](size_t a, size_t b) { return records_[a].name < records_[b].name; });
}

// Finds the rebuilt file's hash for an object or patch given by name, size and hash, or "" when
// none fits. Duplicates dropped by the constructor are not found.
std::string zarn_patch_routes::target_of(const std::string& name, int64_t size,
                                         const std::string& hash) const {
  auto found = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                [this](size_t i, const std::string& n) { return records_[i].name < n; });
  // Several records may share a name, so all neighbours with it are tried until size and hash
  // agree too.
  for (; found != by_name_.end() && records_[*found].name == name; ++found)
    if (records_[*found].size == size && records_[*found].hash == hash) return records_[*found].to;
  return "";
}

std::pair<std::vector<zarn_patch_index_record>::const_iterator,
          std::vector<zarn_patch_index_record>::const_iterator>
zarn_patch_routes::into(const std::string& hash) const {
  // Works because records_ is sorted by to first, which puts all ways into one file side by side.
  // An unknown hash gives an empty range.
  auto first = std::lower_bound(records_.begin(), records_.end(), hash,
                                [](const zarn_patch_index_record& r, const std::string& h) { return r.to < h; });
  auto last = first;
  while (last != records_.end() && last->to == hash) ++last;
  return {first, last};
}

// Returns -1 for a file no "#via" line names, which is how routes knows it may not be used as a
// middle step.
int64_t zarn_patch_routes::via_size(const std::string& hash) const {
  auto found = std::lower_bound(vias_.begin(), vias_.end(), hash,
                                [](const zarn_patch_index_via& v, const std::string& h) { return v.hash < h; });
  return found != vias_.end() && found->hash == hash ? found->size : -1;
}

std::vector<zarn_patch_route> zarn_patch_routes::routes(
    const std::string& to_hash, int64_t raw_size,
    const std::function<bool(const std::string&)>& have_base) const {
  std::vector<zarn_patch_route> out;
  auto range = into(to_hash);
  int64_t object_bytes = -1;
  for (auto it = range.first; it != range.second; ++it) {
    const zarn_patch_index_record& r = *it;
    // A download as large as the file itself gains nothing. An object skipped here also leaves
    // object_bytes at -1.
    if (r.size >= raw_size) continue;
    bool is_patch = !r.from.empty();
    if (!is_patch) object_bytes = r.size;
    // The size limit applies to patches only, so an object is still offered for a larger file.
    // have_base is asked last, after the cheaper tests.
    if (is_patch && (raw_size > max_patched_size || !have_base(r.from))) continue;
    zarn_patch_route route;
    route.kind = is_patch ? zarn_patch_route::patch : zarn_patch_route::object;
    route.name = r.name;
    route.from = r.from;
    route.difference = r.difference;
    route.object_hash = r.hash;
    route.bytes = r.size;
    out.push_back(route);
  }
  // Chains: from a base at hand that has no patch of its own to the file,
  // into a "#via" file, then from it to the file; the cheapest per base,
  // and only where cheaper than the object (and the raw file).
  size_t direct = out.size();
  // Looks only at the first direct entries, so chains added to out later do not count as direct
  // routes.
  auto has_direct = [&](const std::string& base) {
    for (size_t i = 0; i < direct; i++)
      if (out[i].from == base) return true;
    return false;
  };
  if (!vias_.empty() && raw_size <= max_patched_size) {
    // A chain must cost less than this. With a raw size of 1000 and an object of 400, patches of
    // 100 and 250 pass at 350, while 150 and 250 fail at 400.
    int64_t limit = object_bytes >= 0 ? std::min(object_bytes, raw_size) : raw_size;
    for (auto second = range.first; second != range.second; ++second) {
      // When the middle file is itself at hand, its patch is already in out as a direct route, and
      // a chain into it would only add bytes.
      if (second->from.empty() || second->size >= limit || have_base(second->from)) continue;
      int64_t via = via_size(second->from);
      if (via < 0 || via > max_patched_size) continue;
      auto firsts = into(second->from);
      for (auto first = firsts.first; first != firsts.second; ++first) {
        // Leaves out an object as first step, a base that is already the wanted file, and a first
        // patch no smaller than the via file it rebuilds.
        if (first->from.empty() || first->from == to_hash || first->size >= via ||
            first->size + second->size >= limit || !have_base(first->from) || has_direct(first->from))
          continue;
        zarn_patch_route route;
        route.kind = zarn_patch_route::chain;
        route.name = first->name;
        route.from = first->from;
        route.difference = first->difference;
        route.object_hash = first->hash;
        route.first_bytes = first->size;
        route.via = second->from;
        route.via_size = via;
        route.then_name = second->name;
        route.then_difference = second->difference;
        route.then_hash = second->hash;
        route.then_bytes = second->size;
        route.bytes = first->size + second->size;
        // Searches the chains only, which start at direct, so out holds at most one chain per
        // base. On equal cost the one found first stays.
        auto same = std::find_if(out.begin() + static_cast<long>(direct), out.end(),
                                 [&](const zarn_patch_route& c) { return c.from == route.from; });
        if (same == out.end())
          out.push_back(route);
        else if (route.bytes < same->bytes)
          *same = route;
      }
    }
  }
  // Cheapest first; at equal cost the object (it needs no base).
  std::stable_sort(out.begin(), out.end(), [](const zarn_patch_route& a, const zarn_patch_route& b) {
    // Here bytes is the whole download, both patches for a chain, so the kinds compare fairly.
    if (a.bytes != b.bytes) return a.bytes < b.bytes;
    return a.kind == zarn_patch_route::object && b.kind != zarn_patch_route::object;
  });
  // The raw file goes last without sorting: every route before it costs less than raw_size. It
  // also means the result is never empty, so a caller has a way left when no patch or object fits.
  zarn_patch_route whole;
  whole.bytes = raw_size;
  out.push_back(whole);
  return out;
}
