// A program that does nothing but run the front end's settings writer: it
// saves the watchlist over and over, alternating a short and a long list,
// until it is killed. The settings crash test kills it mid-write.
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "tui/settings.hpp"

int main() {
  std::vector<std::string> short_list = {"BTC/USDT"};
  std::vector<std::string> long_list;
  for (int i = 0; i < 3000; ++i) long_list.push_back("COIN" + std::to_string(i) + "/USDT");
  try {
    for (unsigned long n = 0;; ++n) zarno::tui::save_watchlist(n % 2 ? long_list : short_list);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
