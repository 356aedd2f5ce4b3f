// The cheapest ways to a listed file.
#include "update/patch_route.h"

#include <algorithm>

zarn_patch_routes::zarn_patch_routes(std::vector<zarn_patch_index_record> records)
    : records_(std::move(records)) {
  // By rebuilt file, then base ("" first: the object), cheapest first; the
  // first of each (TO, FROM) pair stays.
  std::sort(records_.begin(), records_.end(),
            [](const zarn_patch_index_record& a, const zarn_patch_index_record& b) {
              if (a.to != b.to) return a.to < b.to;
              if (a.from != b.from) return a.from < b.from;
              if (a.size != b.size) return a.size < b.size;
              return a.name < b.name;
            });
  size_t kept = 0;
  for (size_t i = 0; i < records_.size(); i++) {
    if (kept > 0 && records_[kept - 1].to == records_[i].to &&
        records_[kept - 1].from == records_[i].from)
      continue;
    if (kept != i) records_[kept] = std::move(records_[i]);
    kept++;
  }
  records_.resize(kept);
  records_.shrink_to_fit();
  by_name_.resize(kept);
  for (size_t i = 0; i < kept; i++) by_name_[i] = i;
  std::sort(by_name_.begin(), by_name_.end(),
            [this](size_t a, size_t b) { return records_[a].name < records_[b].name; });
}

std::string zarn_patch_routes::target_of(const std::string& name, int64_t size,
                                         const std::string& hash) const {
  auto found = std::lower_bound(by_name_.begin(), by_name_.end(), name,
                                [this](size_t i, const std::string& n) { return records_[i].name < n; });
  for (; found != by_name_.end() && records_[*found].name == name; ++found)
    if (records_[*found].size == size && records_[*found].hash == hash) return records_[*found].to;
  return "";
}

std::vector<zarn_patch_route> zarn_patch_routes::routes(
    const std::string& to_hash, int64_t raw_size,
    const std::function<bool(const std::string&)>& have_base) const {
  std::vector<zarn_patch_route> out;
  auto first = std::lower_bound(records_.begin(), records_.end(), to_hash,
                                [](const zarn_patch_index_record& r, const std::string& h) { return r.to < h; });
  for (auto it = first; it != records_.end() && it->to == to_hash; ++it) {
    const zarn_patch_index_record& r = *it;
    if (r.size >= raw_size) continue;
    bool is_patch = !r.from.empty();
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
  // Cheapest first; at equal cost the object (it needs no base).
  std::stable_sort(out.begin(), out.end(), [](const zarn_patch_route& a, const zarn_patch_route& b) {
    if (a.bytes != b.bytes) return a.bytes < b.bytes;
    return a.kind == zarn_patch_route::object && b.kind != zarn_patch_route::object;
  });
  zarn_patch_route whole;
  whole.bytes = raw_size;
  out.push_back(whole);
  return out;
}
