// patchbay.so: the Vamp plug-in library, patchbay:onsets and patchbay:peaks.
#include "onsets_plugin.hpp"
#include "peaks_plugin.hpp"

#include <vamp-sdk/PluginAdapter.h>

extern "C" __attribute__((visibility("default"))) const VampPluginDescriptor *
vampGetPluginDescriptor(unsigned int version, unsigned int index)
{
    if (version < 1) return nullptr;
    static Vamp::PluginAdapter<pbvamp::OnsetsPlugin> onsets;
    static Vamp::PluginAdapter<pbvamp::PeaksPlugin> peaks;
    switch (index) {
    case 0: return onsets.getDescriptor();
    case 1: return peaks.getDescriptor();
    default: return nullptr;
    }
}
