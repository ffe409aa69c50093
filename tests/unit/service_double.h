// A service manager that listens, for the unit tests: what the player told it.
#pragma once

#include <string>
#include <vector>

struct ServiceDouble {
    bool listening = true;
    int ready = 0;
    int alive = 0;
    std::vector<std::string> statuses;
    std::vector<std::string> told_now; // from the stop guard's thread
    std::vector<std::string> stopping; // the last statuses told with the word that it stops
};
extern ServiceDouble service_double;
