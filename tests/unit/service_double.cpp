/*
 * Keeps what the player reports in one global, service_double. It outlives each test, so a test
 * that counts calls first assigns a fresh ServiceDouble.
 */
#include "service_double.h"
#include "service.h"

ServiceDouble service_double;

bool service_listening()
{
    return service_double.listening;
}

void service_ready()
{
    ++service_double.ready;
}

void service_alive()
{
    ++service_double.alive;
}

// The flag is dropped, so statuses holds both kinds of call alike.
void service_status(const std::string &line, bool /*now*/)
{
    service_double.statuses.push_back(line);
}

void service_status_now(const std::string &line)
{
    service_double.told_now.push_back(line);
}

void service_stopping(const std::string &line)
{
    service_double.stopping.push_back(line);
}

void keep_the_player() {}

void tell_keeper_ended(int /*signal*/) {}

void service_extend_start(long long /*seconds*/) {}
