/*
 * Python entry for the peer meeting features: it selects the peer codes of a date and symbol,
 * loads each code's minute bars, precomputes the universe around the symbol and computes role
 * features once per entry of kVariants. Scalars of all variants are concatenated in variant order
 * and vectors appended the same way, matching the name lists returned alongside them.
 */
#include <string>
#include <vector>

#include "binding/binding.hpp"
#include "personalized_meeting_features/role_features.hpp"
#include "personalized_meeting_features/selection.hpp"

namespace py = qv::py;
namespace mt = qv::meeting;

QV_FUNCTION(personalized_meeting_features, "", "date", "symbol", py::dflt("universe_size"),
            py::dflt("selection_method"))
{
    const auto date = args.get<int32_t>(0);
    const auto symbol = args.get<std::string>(1);
    const auto universe_size = args.get_or<uint64_t>(2, 100);
    const auto method = args.get_or<std::string>(3, "code");

    const auto codes = py::check(mt::select_symbols(date, symbol, universe_size, method));
    std::vector<mt::SymbolData> loaded;
    loaded.reserve(codes.size());
    for (const auto& code : codes) loaded.push_back(py::check(mt::load_symbol_data(date, code)));
    const auto universe = mt::precompute_universe(loaded, symbol);
    // The raw bars are no longer needed once precompute_universe has copied them into filled
    // roles.
    loaded.clear();

    std::vector<double> scalars;
    std::vector<py::Object> vectors;
    for (const auto& variant : mt::kVariants) {
        auto f = mt::compute_role_features(universe, variant);
        scalars.insert(scalars.end(), f.scalars.begin(), f.scalars.end());
        for (const auto& series : f.vectors) vectors.push_back(py::from(series));
    }
    return py::tuple(py::from(scalars), mt::scalar_feature_names(), py::list_of(std::move(vectors)),
                     mt::vector_feature_names());
}

QV_FUNCTION_NOARGS(personalized_meeting_feature_names, "")
{
    return py::tuple(mt::scalar_feature_names(), mt::vector_feature_names());
}
