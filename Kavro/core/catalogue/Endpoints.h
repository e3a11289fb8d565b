#pragma once

// Addresses of the services the app talks to. They come from the bundled endpoints.json; each can
// be overridden by an environment variable, which is how a build without its own addresses is
// pointed at a server.

#include <string>

namespace Kavro {

namespace Endpoints {

// The model archive storage: KAVRO_MODEL_BASE when set, else "modelBase" of endpoints.json.
// Ends in "/" whenever it is not empty; empty when no address is configured.
std::string modelBase();

// The model library's thumbnail bucket (its "modelLibraryImagesJpg" folder):
// KAVRO_LIBRARY_IMAGE_BASE when set, else "libraryImageBase" of endpoints.json. Ends in "/"
// whenever it is not empty; empty when no address is configured.
std::string libraryImageBase();

}  // namespace Endpoints

}  // namespace Kavro
