// patchbay.so: the Vamp plug-in library, patchbay:onsets and patchbay:peaks.
#include "onsets_plugin.hpp"
#include "peaks_plugin.hpp"

#include <fftw3.h>
#include <vamp-sdk/PluginAdapter.h>

// Hosts unload the library once its plug-ins are gone, and FFTW's library
// goes with it: what its planner keeps is released first (every plan is
// destroyed with its plug-in by then).
__attribute__((destructor)) static void release_fftw() { fftwf_cleanup(); }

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
