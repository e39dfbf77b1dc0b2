// Boost.URL, compiled here from its own sources rather than linked from the
// packaged library. The packaged library is one object that includes
// <iostream> without using it, and so carries the standard streams' static
// initialiser: every process that links it builds std::cout and friends and
// all their locale facets before main, which delays every start and keeps
// memory resident for code that never runs again. Holding <iostream> back
// (its include guard, set first) leaves
// Boost.URL itself as it is; it needs nothing from that header.
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
