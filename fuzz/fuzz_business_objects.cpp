// BusinessObjects.json: the declarations of data modules, providers, server methods and datasets read
// at start, and the catalogues made of them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "services/business_objects_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  qzt::TVornBusinessObjects registry;
  try {
    qzt::LoadBusinessObjects(text, "BusinessObjects.json", registry);
    registry.Providers();
    registry.ServerDataSets();
    registry.ServerMethods();
    registry.MethodAliases();
    registry.ServerObjectsText();
  } catch (const qzt::EBusinessObjectsFile&) {
  }
  return 0;
}
