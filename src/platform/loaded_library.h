#pragma once
// `LoadedLibrary`: a system library opened when its first user needs it rather than at
// program start, so that the windows appear without waiting for code that only some runs
// need (the HTTPS client, archives, signatures). Opened once and never closed; a missing
// library or function is kept as a reason for the caller to raise when it is needed.
#include <string>

namespace qx::platform {

class LoadedLibrary {
public:
    explicit LoadedLibrary(const char* soname);
    LoadedLibrary(const LoadedLibrary&) = delete;
    LoadedLibrary& operator=(const LoadedLibrary&) = delete;

    // Points `slot` at the library's function `name`; a missing one is kept in Why().
    template <class F>
    void Bind(F*& slot, const char* name)
    {
        slot = reinterpret_cast<F*>(Symbol(name));
    }
    // True when the library was opened and every bound function found.
    bool Complete() const { return why_.empty(); }
    // Why it is not complete, naming the library.
    const std::string& Why() const { return why_; }

private:
    void* Symbol(const char* name);

    std::string soname_;
    void* handle_ = nullptr;
    std::string why_;
};

// A table of a library's functions, filled once from a list macro X(name) ...:
//   struct Table { LIST(QX_FUNCTION_SLOT) };
//   LoadFunctions<Table>(soname, [](LoadedLibrary& library, Table& functions) { LIST(QX_FUNCTION_BIND) });
// `why` is empty when every function was found.
#define QX_FUNCTION_SLOT(name) decltype(&::name) name = nullptr;
#define QX_FUNCTION_BIND(name) library.Bind(functions.name, #name);

template <class Table>
struct LoadedFunctions {
    Table functions;
    std::string why;
};

template <class Table, class BindAll>
LoadedFunctions<Table> LoadFunctions(const char* soname, BindAll bindAll)
{
    LoadedLibrary library(soname);
    LoadedFunctions<Table> loaded;
    bindAll(library, loaded.functions);
    loaded.why = library.Why();
    return loaded;
}

} // namespace qx::platform
