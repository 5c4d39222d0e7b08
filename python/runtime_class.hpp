// patchbay.Runtime: a runtime of its own for any plug-in, driven with the
// vocabulary of `patchbay run` scripts (create, send, connect, array,
// feed, probe, run, delete), its outlets and console read back as Python
// values.
#ifndef PYTHON_RUNTIME_CLASS_HPP
#define PYTHON_RUNTIME_CLASS_HPP

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace pbpy {

// Raised as patchbay.Error (a RuntimeError), with the runtime's message.
struct PatchbayError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

void bind_runtime(pybind11::module_ &m);

}  // namespace pbpy

#endif
