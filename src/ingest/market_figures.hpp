#pragma once

// The six market figures travel from the analysis into the parsed document
// and from there into the stored record; each record names them alike.

namespace kez {

template <class From, class To>
void copy_market_figures(const From& from, To& to) {
    to.gold_price = from.gold_price;
    to.silver_price = from.silver_price;
    to.gsr = from.gsr;
    to.dxy = from.dxy;
    to.vix = from.vix;
    to.yield_10y = from.yield_10y;
}

}  // namespace kez
