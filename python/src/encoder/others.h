// Values past the JSON kinds: subclasses, Enum, datetime, UUID, dataclass
// instances, other mappings, and default=.
#pragma once

#include "encoder.h"
#include "mappings.h"

namespace sorvel_encoder {

// Types met only past the JSON kinds, imported on first need so that
// importing the package does not import their modules.
struct Lazy {
    PyObject* enum_type = nullptr;
    PyObject* datetime_types = nullptr;  // (datetime, date, time)
    PyObject* uuid_type = nullptr;
    PyObject* dataclass_fields = nullptr;  // dataclasses.fields
    PyObject* mapping_type = nullptr;
    bool ready = false;
};
inline Lazy g_lazy;

inline PyObject* import_attr(const char* module, const char* name) {
    PyObject* m = PyImport_ImportModule(module);
    if (m == nullptr) return nullptr;
    PyObject* a = PyObject_GetAttrString(m, name);
    Py_DECREF(m);
    return a;
}

// Imports the types, or returns false with the import's exception. The
// cache is filled, and marked ready, only once every import has succeeded:
// an import can run a host's import hook, which may record an event and so
// come back here (and fill the cache itself) before this call goes on.
inline bool lazy_ready() {
    if (g_lazy.ready) return true;
    if (PyErr_Occurred()) return false;
    PyObject* found[7] = {};
    static const char* const kWhere[7][2] = {
        {"datetime", "datetime"}, {"datetime", "date"},      {"datetime", "time"},           {"enum", "Enum"},
        {"uuid", "UUID"},         {"dataclasses", "fields"}, {"collections.abc", "Mapping"},
    };
    bool ok = true;
    for (int i = 0; i < 7 && ok; ++i) {
        found[i] = import_attr(kWhere[i][0], kWhere[i][1]);
        ok = found[i] != nullptr;
    }
    PyObject* datetime_types = ok ? PyTuple_Pack(3, found[0], found[1], found[2]) : nullptr;
    ok = ok && datetime_types != nullptr;
    if (ok && !g_lazy.ready) {
        g_lazy.datetime_types = datetime_types;
        g_lazy.enum_type = found[3];
        g_lazy.uuid_type = found[4];
        g_lazy.dataclass_fields = found[5];
        g_lazy.mapping_type = found[6];
        g_lazy.ready = true;
        Py_DECREF(found[0]);
        Py_DECREF(found[1]);
        Py_DECREF(found[2]);
        return true;
    }
    Py_XDECREF(datetime_types);
    for (PyObject* f : found)
        Py_XDECREF(f);
    // Either a nested call completed the cache meanwhile (ok), or an import
    // failed and its exception stands.
    return ok;
}

// A value that needs converting first: the result is written in its
// place, at the same place in the document.
inline bool Encoder::converted(PyObject* o, PyObject* result) {
    if (result == nullptr) return false;
    if (result == o) {
        Py_DECREF(result);
        return refuse("circular reference at %U: converting the value gave the value itself");
    }
    if (conversions_ == kMaxConversions) {
        Py_DECREF(result);
        return refuse("conversions without end at %U: each converted value needed converting again");
    }
    ++conversions_;
    const bool ok = value(result);
    --conversions_;
    Py_DECREF(result);
    return ok;
}

bool Encoder::other(PyObject* o) {
    // Subclasses of the JSON kinds, as json.dumps treats them.
    if (PyUnicode_Check(o)) return string(o, false);
    if (PyLong_Check(o)) return integer(o);
    if (PyFloat_Check(o)) return real(float_value(o));
    if (PyList_Check(o) || PyTuple_Check(o)) return iterated(o);
    if (PyDict_Check(o)) return mapping(o);
    if (!lazy_ready()) return false;
    int is = PyObject_IsInstance(o, g_lazy.enum_type);
    if (is < 0) return false;
    if (is) return converted(o, PyObject_GetAttrString(o, "value"));
    is = PyObject_IsInstance(o, g_lazy.datetime_types);
    if (is < 0) return false;
    if (is) return converted(o, PyObject_CallMethod(o, "isoformat", nullptr));
    is = PyObject_IsInstance(o, g_lazy.uuid_type);
    if (is < 0) return false;
    if (is) return converted(o, PyObject_Str(o));
    if (!PyType_Check(o) &&
        PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__dataclass_fields__"))
        return dataclass(o);
    is = PyObject_IsInstance(o, g_lazy.mapping_type);
    if (is < 0) return false;
    if (is) return mapping(o);
    if (default_ != nullptr && default_ != Py_None) {
        return converted(o, call_one(default_, o));
    }
    return type_error(o, "Object of type %U is not JSON serializable at %U");
}

// A dataclass instance: its fields, by name, as an object (one level:
// the field values are written by their own types).
bool Encoder::dataclass(PyObject* o) {
    PyObject* fields = call_one(g_lazy.dataclass_fields, o);
    if (fields == nullptr) return false;
    PyObject* items = PyList_New(0);
    bool ok = items != nullptr;
    const Py_ssize_t n = ok ? tuple_size(fields) : 0;
    for (Py_ssize_t i = 0; ok && i < n; ++i) {
        PyObject* name = PyObject_GetAttrString(tuple_item(fields, i), "name");
        PyObject* v = name != nullptr ? PyObject_GetAttr(o, name) : nullptr;
        PyObject* pair = v != nullptr ? PyTuple_Pack(2, name, v) : nullptr;
        ok = pair != nullptr && PyList_Append(items, pair) == 0;
        Py_XDECREF(pair);
        Py_XDECREF(v);
        Py_XDECREF(name);
    }
    Py_DECREF(fields);
    if (ok) ok = pairs(o, items);
    Py_XDECREF(items);
    return ok;
}

}  // namespace sorvel_encoder
