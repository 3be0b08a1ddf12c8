// The global allocation functions, defined in the library itself and kept
// inside it. Built only where the linker would otherwise export the C++
// runtime's own (weak) ones: Zig's Mach-O linker does not apply the export
// list, and an exported weak operator new can be bound by dyld for other
// images of the process. Defined here, compiled with
// -fvisibility-global-new-delete=force-hidden, they are private to the
// library and the runtime's definitions are never linked in.
#include <cstdlib>
#include <new>

namespace {

void* allocate(std::size_t size, std::size_t align) {
    if (size == 0) size = 1;
    for (;;) {
        void* p = nullptr;
        if (align <= alignof(std::max_align_t)) {
            p = std::malloc(size);
        } else if (posix_memalign(&p, align, size) != 0) {
            p = nullptr;
        }
        if (p != nullptr) return p;
        // What the standard operator does: the handler may free memory and
        // have another try, or give up by throwing.
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr) throw std::bad_alloc();
        handler();
    }
}

template <typename... Args>
void* nothrow_allocate(Args... args) noexcept {
    try {
        return allocate(args...);
    } catch (...) {
        return nullptr;
    }
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

void* operator new(std::size_t n) { return allocate(n, kPlain); }
void* operator new[](std::size_t n) { return allocate(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocate(n, static_cast<std::size_t>(a)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return nothrow_allocate(n, kPlain); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return nothrow_allocate(n, kPlain); }
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return nothrow_allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return nothrow_allocate(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
