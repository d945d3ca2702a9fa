/*
 * Keeps a layered neighbour graph as an array of nodes plus a map from id to array position. add
 * draws a level from the seeded generator, walks greedily down from the entry point to that level,
 * then on each lower layer runs a beam search, keeps a diverse subset and links both ways,
 * trimming over-full lists. remove only flags the node and drops its id from the map; a replaced
 * id leaves its old node in the array too, so a node counts as live only while the map points back
 * at its position. search descends the same way, and stats, file_bytes and restart_generator read
 * or keep just the live nodes.
 */
#pragma once

// A deliberately plain model of the graph index for tests: nodes own their
// vectors and lists of ids, every hop resolves an id through a hash map, the
// beam search uses a hash set and two priority queues. The real index must
// give exactly the same levels, links, hits, statistics and file bytes.

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "kez/distance.hpp"
#include "kez/types/hnsw_config.hpp"
#include "kez/types/index_stats.hpp"
#include "kez/types/vector.hpp"

namespace hnsw_reference {

// Distances in a total order (NaN last), ties by id.
inline bool pair_less(const std::pair<float, std::uint64_t>& a, const std::pair<float, std::uint64_t>& b) {
    // NaN ranks 1 and numbers 0, so (NaN, 1) sorts after (5.0, 9); two equal numbers, or two NaNs
    // (both `<` tests false), fall through to the id.
    const auto rank = [](float d) { return std::isnan(d) ? 1 : 0; };
    if (rank(a.first) != rank(b.first)) return rank(a.first) < rank(b.first);
    if (a.first < b.first) return true;
    if (b.first < a.first) return false;
    return a.second < b.second;
}

inline bool distance_less(float a, float b) {
    // A NaN sorts after any number and two NaNs compare equal, which keeps the ordering strict and
    // weak for stable_sort.
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
}

class Model {
public:
    // level is the node's top layer; neighbors holds level + 1 lists indexed by layer; deleted is
    // set only by remove.
    struct Node {
        std::uint64_t id = 0;
        int level = 0;
        std::vector<std::vector<std::uint64_t>> neighbors;
        kez::Vector vector;
        bool deleted = false;
    };

    // m is raised to at least 2 so that log(m) is positive; for m = 16 the multiplier is 1 / ln
    // 16, about 0.361.
    explicit Model(kez::HnswConfig config) : config_(config), rng_(config.seed) {
        config_.m = std::max<std::uint64_t>(config_.m, 2);
        level_mult_ = 1.0 / std::log(static_cast<double>(config_.m));
    }

    // Rejects a wrong length, a full index (even when the call would only replace) and a duplicate
    // id unless allow_replace is set.
    bool add(std::uint64_t id, const std::vector<float>& values) {
        if (values.size() != config_.dimension) return false;
        if (count_ >= config_.max_elements) return false;
        const auto existing = id_to_index_.find(id);
        const bool replacing = existing != id_to_index_.end();
        if (replacing && !config_.allow_replace) return false;
        // Read before the map is overwritten below, after which the id resolves to the new node.
        const std::uint64_t old_position = replacing ? existing->second : 0;

        int level = random_level();
        // The graph grows by at most one layer per insert: a draw of 5 with max_level_ 2 becomes
        // 3.
        if (level > max_level_ + 1) level = max_level_ + 1;
        Node node;
        node.id = id;
        node.level = level;
        node.neighbors.resize(static_cast<std::size_t>(level) + 1);
        node.vector = kez::Vector(config_.dimension);
        std::copy(values.begin(), values.end(), node.vector.data.begin());
        nodes_.push_back(std::move(node));
        id_to_index_[id] = nodes_.size() - 1;
        // The new node is already in the map, so admissible must exclude its id explicitly to keep
        // it out of its own lists.
        inserting_ = id;

        // Also taken when every node was removed: the new node resets the entry point and the top
        // level.
        if (count_ == 0) {
            entry_point_ = id;
            max_level_ = level;
            count_ = 1;
            inserting_.reset();
            return true;
        }
        const kez::VectorView query{values.data(), config_.dimension};
        // The descent of a replaced entry point starts from its old node.
        Entry ep{entry_point_,
                 replacing && entry_point_ == id ? old_position : id_to_index_.at(entry_point_)};
        // Greedy descent with a beam of 1; if a layer yields no admissible node the entry stays
        // where it was.
        for (int layer = max_level_; layer > level; --layer) {
            const auto found = search_layer(query, ep, 1, layer);
            if (!found.empty()) ep = Entry{found[0], id_to_index_.at(found[0])};
        }
        // Layers above max_level_ hold no other node, so linking starts at the lower of the two
        // levels.
        for (int layer = std::min(level, max_level_); layer >= 0; --layer) {
            auto found = search_layer(query, ep, config_.ef_construction, layer);
            auto chosen = select_neighbors(query, found, config_.m);
            nodes_.back().neighbors[static_cast<std::size_t>(layer)] = chosen;
            // connect_nodes may trim the neighbour's list, so a link can end up one-way.
            for (const std::uint64_t s : chosen) connect_nodes(s, id, layer);
            if (!found.empty()) ep = Entry{found[0], id_to_index_.at(found[0])};
        }
        if (level > max_level_) {
            max_level_ = level;
            entry_point_ = id;
        }
        // A replacement keeps the count; if it replaced the entry point with a lower node, the top
        // level is recomputed from live nodes.
        if (!replacing) {
            ++count_;
        } else if (entry_point_ == id && level < max_level_) {
            elect_entry_point();
        }
        inserting_.reset();
        return true;
    }

    // The node stays in the array and in other nodes' lists; with its id gone from the map those
    // references no longer resolve.
    bool remove(std::uint64_t id) {
        const auto it = id_to_index_.find(id);
        if (it == id_to_index_.end()) return false;
        nodes_[it->second].deleted = true;
        id_to_index_.erase(it);
        --count_;
        // With no live node left, entry_point_ and max_level_ keep stale values; search and add
        // check count_ first.
        if (entry_point_ == id && count_ > 0) elect_entry_point();
        return true;
    }

    std::vector<kez::SearchResult> search(const std::vector<float>& values, std::uint64_t k) const {
        if (values.size() != config_.dimension || count_ == 0) return {};
        const kez::VectorView query{values.data(), config_.dimension};
        // at() relies on the entry point being live, which remove and add maintain by re-electing.
        Entry ep{entry_point_, id_to_index_.at(entry_point_)};
        for (int layer = max_level_; layer >= 1; --layer) {
            const auto found = search_layer(query, ep, 1, layer);
            if (!found.empty()) ep = Entry{found[0], id_to_index_.at(found[0])};
        }
        // Layer 0 widens the beam to k when needed: ef_search 10 and k 50 search with 50.
        const auto found = search_layer(query, ep, std::max(ef_search_, k), 0);
        std::vector<kez::SearchResult> hits;
        // Fewer than k hits come back when the beam found fewer admissible nodes.
        for (std::size_t i = 0; i < found.size() && i < k; ++i) {
            hits.push_back({found[i], distance_to_node(query, found[i])});
        }
        return hits;
    }

    void set_ef_search(std::uint64_t ef) { ef_search_ = ef; }
    // As after a load: dead nodes are gone, the generator starts from the seed.
    void restart_generator() {
        rng_.seed(config_.seed);
        std::vector<Node> live;
        for (std::size_t position = 0; position < nodes_.size(); ++position) {
            const auto it = id_to_index_.find(nodes_[position].id);
            if (it != id_to_index_.end() && it->second == position) live.push_back(nodes_[position]);
        }
        nodes_ = std::move(live);
        id_to_index_.clear();
        for (std::size_t position = 0; position < nodes_.size(); ++position)
            id_to_index_[nodes_[position].id] = position;
    }
    std::uint64_t size() const { return count_; }
    std::uint64_t entry_point() const { return entry_point_; }
    int max_level() const { return max_level_; }
    const std::vector<Node>& nodes() const { return nodes_; }

    // links counts every list of every stored node, dead ones included; dimension 4, 10 live nodes
    // and 30 links give 240 index bytes and 160 + 240 = 400 memory bytes.
    kez::IndexStats stats() const {
        kez::IndexStats stats;
        std::uint64_t links = 0;
        for (const Node& node : nodes_) {
            for (const auto& list : node.neighbors) links += list.size();
        }
        stats.total_vectors = count_;
        stats.dimension = config_.dimension;
        stats.index_size_bytes = 8 * links;
        stats.memory_usage_bytes = std::uint64_t{config_.dimension} * count_ * 4 + stats.index_size_bytes;
        stats.metric = config_.metric;
        stats.index_type = "HNSW";
        return stats;
    }

    // Each field is appended in native byte order with its own size and no padding; header first,
    // then one record per live node in array order.
    std::string file_bytes() const {
        std::string out;
        const auto put = [&out](const auto& value) {
            out.append(reinterpret_cast<const char*>(&value), sizeof(value));
        };
        put(std::uint32_t{0x004B455A});
        put(std::uint32_t{2});
        put(config_.dimension);
        put(config_.m);
        put(static_cast<std::uint8_t>(config_.metric));
        put(config_.max_elements);
        put(config_.ef_construction);
        put(ef_search_);
        put(config_.seed);
        put(count_);
        put(std::int32_t{max_level_});
        put(entry_point_);
        // Written again as the record count; it equals the number of live nodes, since each live
        // id has one map entry.
        put(count_);
        for (std::size_t position = 0; position < nodes_.size(); ++position) {
            const Node& node = nodes_[position];
            const auto it = id_to_index_.find(node.id);
            if (it == id_to_index_.end() || it->second != position) continue;
            put(node.id);
            put(std::int32_t{node.level});
            // The raw floats, four bytes each.
            out.append(reinterpret_cast<const char*>(node.vector.data.data()), node.vector.data.size() * 4);
            for (const auto& list : node.neighbors) {
                put(static_cast<std::uint32_t>(list.size()));
                for (const std::uint64_t id : list) put(id);
            }
        }
        return out;
    }

private:
    // Carries the position apart from the id so a replaced entry point can start from its old
    // node.
    struct Entry {
        std::uint64_t id;
        std::uint64_t position;
    };
    using Pair = std::pair<float, std::uint64_t>;
    // Greater makes candidates a min-heap (nearest on top); Less makes results a max-heap whose
    // top is the farthest kept.
    struct Greater {
        bool operator()(const Pair& a, const Pair& b) const { return pair_less(b, a); }
    };
    struct Less {
        bool operator()(const Pair& a, const Pair& b) const { return pair_less(a, b); }
    };

    // x / 2^64 can round up to 1.0 near the top of the range and is clamped below it; 0 is raised
    // to 2^-64 to keep the log finite. With m = 16 and u = 0.01, -ln u * 0.361 is about 1.66,
    // giving level 1.
    int random_level() {
        const std::uint64_t x = rng_();
        double u = static_cast<double>(x) * 0x1p-64;
        if (u >= 1.0) u = 0.9999999999999999;
        if (u == 0.0) u = 0x1p-64;
        return static_cast<int>(-std::log(u) * level_mult_);
    }

    float distance_to_node(kez::VectorView query, std::uint64_t id) const {
        const auto it = id_to_index_.find(id);
        // An id missing from the map reads as FLT_MAX.
        if (it == id_to_index_.end()) return FLT_MAX;
        return kez::compute_distance(query, nodes_[it->second].vector.view(), config_.metric);
    }

    bool admissible(std::uint64_t id) const {
        if (inserting_ && *inserting_ == id) return false;  // never one's own neighbour
        const auto it = id_to_index_.find(id);
        return it != id_to_index_.end() && !nodes_[it->second].deleted;
    }

    // The entry is measured by stored position and seeds both heaps even when inadmissible; such
    // ids are filtered only at the end, so the result can be shorter than ef or empty.
    std::vector<std::uint64_t> search_layer(kez::VectorView query, Entry entry, std::uint64_t ef,
                                            int layer) const {
        const float d0 = kez::compute_distance(query, nodes_[entry.position].vector.view(), config_.metric);
        std::unordered_set<std::uint64_t> visited{entry.id};
        std::priority_queue<Pair, std::vector<Pair>, Greater> candidates;
        std::priority_queue<Pair, std::vector<Pair>, Less> results;
        candidates.push({d0, entry.id});
        results.push({d0, entry.id});
        while (!candidates.empty()) {
            const Pair c = candidates.top();
            candidates.pop();
            // Stops once the results are full and the nearest open candidate is farther than the
            // farthest kept; an equal distance keeps expanding.
            if (results.size() >= ef && c.first > results.top().first) break;
            const Node* node = nullptr;
            if (c.second == entry.id) {
                node = &nodes_[entry.position];
            } else {
                const auto it = id_to_index_.find(c.second);
                if (it == id_to_index_.end()) continue;
                node = &nodes_[it->second];
            }
            // A node below this layer has no list here.
            if (node->level < layer) continue;
            for (const std::uint64_t e : node->neighbors[static_cast<std::size_t>(layer)]) {
                // Marked visited before the admissibility test, so each id is weighed at most
                // once.
                if (!visited.insert(e).second) continue;
                if (!admissible(e)) continue;
                const float d = distance_to_node(query, e);
                // When full, only a strictly nearer id enters; popping keeps the ef smallest pairs
                // under pair_less.
                if (results.size() < ef || d < results.top().first) {
                    candidates.push({d, e});
                    results.push({d, e});
                    if (results.size() > ef) results.pop();
                }
            }
        }
        std::vector<Pair> ordered;
        while (!results.empty()) {
            ordered.push_back(results.top());
            results.pop();
        }
        // Draining the max-heap yields farthest first; reversing gives nearest first, ties by id.
        std::reverse(ordered.begin(), ordered.end());
        std::vector<std::uint64_t> ids;
        for (const Pair& p : ordered) {
            if (admissible(p.second)) ids.push_back(p.second);
        }
        return ids;
    }

    // The diversity rule, in its plainest form: walking the (distance to the
    // centre, id) pairs in order, keep an id unless some id kept before lies
    // strictly nearer to it than the centre does; stop at `limit`.
    std::vector<std::uint64_t> keep_diverse(const std::vector<std::pair<float, std::uint64_t>>& nearest_first,
                                            std::uint64_t limit) const {
        std::vector<std::uint64_t> kept;
        for (const auto& [to_centre, id] : nearest_first) {
            if (kept.size() >= limit) break;
            // at() is safe for the callers here: search_layer returns only mapped ids and
            // connect_nodes filters out the rest.
            const kez::VectorView candidate = nodes_[id_to_index_.at(id)].vector.view();
            bool covered = false;
            for (const std::uint64_t other : kept) {
                // Example: kept A is 1.5 from candidate B while B is 2.0 from the centre, so B is
                // dropped; fewer than limit ids may survive.
                if (distance_to_node(candidate, other) < to_centre) covered = true;
            }
            if (!covered) kept.push_back(id);
        }
        return kept;
    }

    // The candidates come from search_layer, nearest first.
    std::vector<std::uint64_t> select_neighbors(kez::VectorView query,
                                                const std::vector<std::uint64_t>& candidates,
                                                std::uint64_t m) const {
        // At or under m candidates are kept as they are, without the diversity rule.
        if (candidates.size() <= m) return candidates;
        std::vector<std::pair<float, std::uint64_t>> measured;
        for (const std::uint64_t id : candidates) measured.push_back({distance_to_node(query, id), id});
        return keep_diverse(measured, m);
    }

    // Ignores an unknown owner, an owner below the layer and a duplicate link; lists may hold 2m
    // ids on layer 0 and m above.
    void connect_nodes(std::uint64_t from, std::uint64_t to, int layer) {
        const auto it = id_to_index_.find(from);
        if (it == id_to_index_.end()) return;
        Node& node = nodes_[it->second];
        if (node.level < layer) return;
        auto& list = node.neighbors[static_cast<std::size_t>(layer)];
        if (std::find(list.begin(), list.end(), to) != list.end()) return;
        list.push_back(to);
        const std::uint64_t cap = layer == 0 ? 2 * config_.m : config_.m;
        if (list.size() <= cap) return;
        const kez::VectorView owner = node.vector.view();
        std::vector<std::pair<float, std::uint64_t>> measured;
        for (const std::uint64_t id : list) {
            // Removed ids are dropped here, so with m = 2 a layer-0 list of five holding one
            // removed id shrinks to four, within the cap, and is kept whole.
            if (id_to_index_.count(id) != 0) measured.push_back({distance_to_node(owner, id), id});
        }
        // Stable by distance alone: equal distances keep their list order, not id order.
        std::stable_sort(measured.begin(), measured.end(),
                         [](const auto& a, const auto& b) { return distance_less(a.first, b.first); });
        list.clear();
        if (measured.size() <= cap) {
            for (const auto& entry : measured) list.push_back(entry.second);
        } else {
            list = keep_diverse(measured, cap);
        }
    }

    // The first live node, in array order, of the highest live level.
    void elect_entry_point() {
        int best_level = -1;
        for (std::size_t position = 0; position < nodes_.size(); ++position) {
            const Node& node = nodes_[position];
            const auto it = id_to_index_.find(node.id);
            if (it == id_to_index_.end() || it->second != position) continue;
            if (node.level > best_level) {
                best_level = node.level;
                entry_point_ = node.id;
            }
        }
        // -1 means no live node, and max_level_ is then left alone.
        if (best_level >= 0) max_level_ = best_level;
    }

    kez::HnswConfig config_;
    // Starts from the config, changed by set_ef_search and written into the file.
    std::uint64_t ef_search_ = config_.ef_search;
    std::vector<Node> nodes_;
    // Maps each live id to its current node; a replaced or removed node has no entry pointing at
    // it.
    std::unordered_map<std::uint64_t, std::uint64_t> id_to_index_;
    std::uint64_t entry_point_ = 0;
    int max_level_ = 0;
    // Number of live ids, kept equal to the map's size.
    std::uint64_t count_ = 0;
    std::mt19937_64 rng_;
    double level_mult_ = 0.0;
    // Set only while add runs, to keep the new id out of its own searches.
    std::optional<std::uint64_t> inserting_;
};

}  // namespace hnsw_reference
