// The method table: one row per method of ZenvikRedisMain. Binding, the method objects and the
// traceback entries are all driven by these rows.
#pragma once

#include "module/state.hpp"

#include <array>
#include <cstdint>

namespace zrm {

inline constexpr int kMaxParams = 4;

// A body receives the bound arguments, self first, one slot per parameter, all borrowed.
using Body = Ref (*)(PyObject *const *args) noexcept;

enum class Exact : std::uint8_t { none, list, dict };

struct MethodSpec {
    const char *name;  // bare method name, used in every message
    Name id;           // its interned form
    const char *qualname;
    const char *doc;
    std::array<Name, kMaxParams> params;
    int req;          // positional parameters without a default, self counted
    int max;          // all parameters, self counted
    bool db_default;  // the last parameter is db=0
    int exact_index;  // parameter carrying the exact-type test, or -1
    Exact exact;
    Body body;
};

extern const std::array<MethodSpec, kMethodCount> kMethods;

// The row of _get_engine, which the data operations call directly when they can.
inline constexpr std::size_t kGetEngineRow = 7;

const char *exact_type_name(Exact kind) noexcept;

}  // namespace zrm
