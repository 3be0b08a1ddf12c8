// A small value-or-error type: internal failures travel as values, never as
// exceptions, so that nothing can unwind through the C boundary.
#pragma once

#include <utility>
#include <variant>

namespace sorvel {

// Carries either a result or an error back to the caller, who tests has_value() before reading
// either side. A failure goes through unexpected(), whose wrapper type selects the error
// constructor. The void form keeps a flag instead of a variant.
template <class E>
struct Unexpected {
    E error;
};

template <class E>
Unexpected<E> unexpected(E e) {
    return Unexpected<E>{std::move(e)};
}

template <class T, class E>
class Expected {
public:
    // The index, not the type, picks the alternative, so T and E may be the same type.
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Expected(Unexpected<E> u) : state_(std::in_place_index<1>, std::move(u.error)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    // Throws std::bad_variant_access when an error is held.
    T& value() { return std::get<0>(state_); }
    const T& value() const { return std::get<0>(state_); }
    T& operator*() { return value(); }
    const T& operator*() const { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    E& error() { return std::get<1>(state_); }
    const E& error() const { return std::get<1>(state_); }

private:
    std::variant<T, E> state_;
};

// Success carries nothing.
template <class E>
class Expected<void, E> {
public:
    Expected() = default;
    Expected(Unexpected<E> u) : error_(std::move(u.error)), failed_(true) {}

    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    E& error() { return error_; }
    const E& error() const { return error_; }

private:
    // Exists on success too, so E must be default-constructible.
    E error_{};
    bool failed_ = false;
};

}  // namespace sorvel
