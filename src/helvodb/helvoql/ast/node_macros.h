// The two node shapes of the query tree's headers, included by each of them and undefined at
// its end (so no include guard).

// Every tagged node: a variant `node` of its alternatives, built implicitly from any of them, and
// its tag (the alternative's position). A new node holds its first alternative, value-initialised:
// a first alternative nested in its node has no member initialisers (they would keep the node
// from being default-constructible while it is being defined).
#define HELVOQL_TAGGED_NODE(Type)                                                      \
  Variant node;                                                                        \
  Type() = default;                                                                    \
  template <AlternativeOf<Variant> A>                                                  \
  Type(A&& alternative) : node(std::forward<A>(alternative)) {} /* NOLINT: implicit */ \
  std::size_t tag() const { return node.index(); }                                     \
  template <class A>                                                                   \
  const A* get_if() const {                                                            \
    return std::get_if<A>(&node);                                                      \
  }                                                                                    \
  template <class A>                                                                   \
  A* get_if() {                                                                        \
    return std::get_if<A>(&node);                                                      \
  }                                                                                    \
  friend bool operator==(const Type&, const Type&) = default;

#define HELVOQL_UNIT(Name)                                      \
  struct Name {                                                 \
    friend bool operator==(const Name&, const Name&) = default; \
  };
