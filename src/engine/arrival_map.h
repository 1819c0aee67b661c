#pragma once
// A map that iterates in the order its keys first arrived: lists the trader sees (accounts, positions)
// keep the order in which the broker made them known, not the order of their ids.

#include <algorithm>
#include <cstddef>
#include <iterator>
#include <map>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

namespace halvora {

/// Key -> value, iterated in arrival order, looked up by key in logarithmic time. A value stays at the
/// same address until its key is erased; a key erased and added again arrives anew, at the end.
template <class K, class V>
class ArrivalMap {
  using Tree = std::map<K, V>;

 public:
  using value_type = typename Tree::value_type;  // std::pair<const K, V>

  template <bool Const>
  class Iter {
    using Slot = typename std::vector<typename Tree::iterator>::const_iterator;

   public:
    using iterator_category = std::forward_iterator_tag;
    using difference_type = std::ptrdiff_t;
    using value_type = ArrivalMap::value_type;
    using reference = std::conditional_t<Const, const value_type&, value_type&>;
    using pointer = std::conditional_t<Const, const value_type*, value_type*>;

    Iter() = default;
    explicit Iter(Slot at) : at_(at) {}
    reference operator*() const { return **at_; }
    pointer operator->() const { return &**at_; }
    Iter& operator++() {
      ++at_;
      return *this;
    }
    Iter operator++(int) {
      Iter before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iter&) const = default;

   private:
    Slot at_{};
  };
  using iterator = Iter<false>;
  using const_iterator = Iter<true>;

  ArrivalMap() = default;
  ArrivalMap(std::initializer_list<value_type> items) {
    for (const auto& [k, v] : items) insert_or_assign(k, v);
  }
  // The arrival list points into the tree, so copies rebuild it.
  ArrivalMap(const ArrivalMap& other) { *this = other; }
  ArrivalMap& operator=(const ArrivalMap& other) {
    if (this == &other) return *this;
    clear();
    for (const auto& [k, v] : other) insert_or_assign(k, v);
    return *this;
  }
  ArrivalMap(ArrivalMap&&) noexcept = default;
  ArrivalMap& operator=(ArrivalMap&&) noexcept = default;

  iterator begin() { return iterator(order_.begin()); }
  iterator end() { return iterator(order_.end()); }
  const_iterator begin() const { return const_iterator(order_.begin()); }
  const_iterator end() const { return const_iterator(order_.end()); }

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  void clear() {
    order_.clear();
    tree_.clear();
  }

  /// The key's value, or null.
  V* find(const K& key) {
    auto it = tree_.find(key);
    return it == tree_.end() ? nullptr : &it->second;
  }
  const V* find(const K& key) const {
    auto it = tree_.find(key);
    return it == tree_.end() ? nullptr : &it->second;
  }
  bool contains(const K& key) const { return tree_.contains(key); }
  V& at(const K& key) { return tree_.at(key); }
  const V& at(const K& key) const { return tree_.at(key); }

  /// The key's value, added at the end from `args` when the key is new.
  template <class... Args>
  std::pair<V*, bool> try_emplace(const K& key, Args&&... args) {
    auto [it, added] = tree_.try_emplace(key, std::forward<Args>(args)...);
    if (added) arrive(it);
    return {&it->second, added};
  }
  V& operator[](const K& key) { return *try_emplace(key).first; }
  /// Sets the key's value; a known key keeps its place.
  template <class M>
  V& insert_or_assign(const K& key, M&& value) {
    auto [it, added] = tree_.insert_or_assign(key, std::forward<M>(value));
    if (added) arrive(it);
    return it->second;
  }
  /// Removes the key; returns whether it was there.
  bool erase(const K& key) {
    auto it = tree_.find(key);
    if (it == tree_.end()) return false;
    order_.erase(std::find(order_.begin(), order_.end(), it));
    tree_.erase(it);
    return true;
  }

 private:
  void arrive(typename Tree::iterator it) {
    try {
      order_.push_back(it);
    } catch (...) {
      tree_.erase(it);
      throw;
    }
  }

  Tree tree_;
  std::vector<typename Tree::iterator> order_;  // into tree_, oldest arrival first
};

}  // namespace halvora
