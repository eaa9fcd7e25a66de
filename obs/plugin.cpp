// The quorvel OBS module: the disintegration as a filter for any source and as a scene
// transition.
#include <obs-module.h>

#include "obs/engine.h"
#include "obs/filter.h"
#include "obs/transition.h"

OBS_DECLARE_MODULE()
OBS_MODULE_USE_DEFAULT_LOCALE("quorvel", "en-US")

MODULE_EXPORT const char* obs_module_description(void)
{
    return "Pixel disintegration: from a trigger point the picture breaks apart pixel by pixel";
}

bool obs_module_load(void)
{
    qvobs::RegisterFilter();
    qvobs::RegisterTransition();
    return true;
}

void obs_module_unload(void) { qvobs::ReleaseEngines(); }
