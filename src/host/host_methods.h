// The server methods QZTServer ships written in C++ (the declared ones are in BusinessObjects.json).
#pragma once

#include "services/business_objects.h"

namespace qzt {

// The data module "Tools": LowStock (BELOW, default 5) answers the items whose stock is below it, and
// its output ITEMS says how many there are.
void RegisterHostMethods(TVornBusinessObjects& registry);

}  // namespace qzt
