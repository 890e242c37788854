#include "insertion.h"

// Text insertion is not built yet: the call is accepted and does nothing.
void insert(const std::string&, const std::string&, double, const std::optional<std::string>&) {}
