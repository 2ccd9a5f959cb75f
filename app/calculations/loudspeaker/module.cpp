// placeholder while the module is written; replaced in the next commit
#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "loudspeaker", nullptr, 0, nullptr, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_loudspeaker(void) { return PyModuleDef_Init(&def); }
