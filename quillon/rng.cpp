#include "quillon/rng.hpp"

#include <cstdlib>

#include "quillon/rng/seeds.hpp"

namespace quillon::rng {

DrawSource DrawSource::for_station(std::uint64_t seed) {
    // getenv is safe against concurrent readers; the engine itself never writes the
    // environment. Only presence matters, so the value is never looked at.
    if (std::getenv(fixture_variable) != nullptr) {
        return DrawSource(FixtureDraws::seed(fixture_seed(seed)));
    }
    return DrawSource(Pcg::seed(seed));
}

}  // namespace quillon::rng
