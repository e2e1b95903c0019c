// velmo::shared_ptr: the engine's shared handle with its own control blocks.
// The object either lives inside its control block (make_shared), apart from
// it (deleted when the block goes), or is released by a caller's deleter.
//
// Thread safety: the counts are atomic, so handles to one object may be
// copied and dropped on many threads; one handle is reset by one owner at a
// time (its object pointer and block are written in two steps).
#pragma once
#include <atomic>
#include <stddef.h>
#include <stdint.h>
#include <new>
#include <utility>

namespace velmo {

namespace impl_details {
// A counted control block; destroying it disposes of the object as its kind says.
class control {
public:
    control() : count(1) {}
    virtual ~control() {}
    virtual int kind() const { return 0; }
    void addref() { count.fetch_add(1, std::memory_order_relaxed); }
    // Drops one reference; destroys the block at 0.
    void release()
    {
        if (count.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }
    int32_t use_count() const { return count.load(std::memory_order_relaxed); }

private:
    std::atomic<int32_t> count;
};
} // namespace impl_details

template <class T> struct array_deleter {
    void operator()(T *p) const { delete[] p; }
};

template <class T> class shared_ptr {
public:
    // The object allocated together with its count.
    class combined_control : public impl_details::control {
    public:
        template <class... A> explicit combined_control(A &&...args) { new (storage) T(std::forward<A>(args)...); }
        ~combined_control() override { object()->~T(); }
        T *object() { return reinterpret_cast<T *>(storage); }

    private:
        alignas(T) unsigned char storage[sizeof(T)];
    };
    // An object allocated apart, deleted with the block.
    class separate_control : public impl_details::control {
    public:
        explicit separate_control(T *p) : p(p) {}
        ~separate_control() override { delete p; }

    private:
        T *p;
    };
    // An object released by a deleter.
    template <class D> class custom_del_control : public impl_details::control {
    public:
        custom_del_control(T *p, D d) : p(p), d(std::move(d)) {}
        ~custom_del_control() override { d(p); }

    private:
        T *p;
        D d;
    };

    shared_ptr() : ptr(nullptr), ctl(nullptr) {}
    shared_ptr(std::nullptr_t) : shared_ptr() {}
    explicit shared_ptr(T *p) : ptr(nullptr), ctl(nullptr)
    {
        if (p) reset(p, new separate_control(p));
    }
    template <class D> shared_ptr(T *p, D d) : ptr(nullptr), ctl(nullptr)
    {
        reset(p, new custom_del_control<D>(p, std::move(d)));
    }
    shared_ptr(const shared_ptr &o) : ptr(nullptr), ctl(nullptr)
    {
        impl_details::control *c = o.ctl.load();
        if (c) c->addref();
        reset(o.ptr, c);
    }
    shared_ptr(shared_ptr &&o) noexcept : ptr(o.ptr), ctl(o.ctl.exchange(nullptr))
    {
        o.ptr = nullptr;
    }
    shared_ptr &operator=(const shared_ptr &o)
    {
        if (this != &o) {
            impl_details::control *c = o.ctl.load();
            if (c) c->addref();
            reset(o.ptr, c);
        }
        return *this;
    }
    shared_ptr &operator=(shared_ptr &&o) noexcept
    {
        if (this != &o) {
            T *p = o.ptr;
            impl_details::control *c = o.ctl.exchange(nullptr);
            o.ptr = nullptr;
            reset(p, c);
        }
        return *this;
    }
    ~shared_ptr() { reset(nullptr, nullptr); }

    // Puts c in place of the block atomically and returns the previous one;
    // without strong, one attempt only (null when it lost a race).
    impl_details::control *exchange(impl_details::control *c, bool strong)
    {
        for (;;) {
            impl_details::control *old = ctl.load();
            if (old == c) return old;
            if (ctl.compare_exchange_strong(old, c)) return old;
            if (!strong) return nullptr;
        }
    }
    // Takes over one reference of c (already counted by the caller) and gives
    // up the reference of the old block.
    void reset(T *p, impl_details::control *c)
    {
        impl_details::control *old = exchange(c, true);
        if (old) old->release();
        ptr = p;
    }
    void reset() { reset(nullptr, nullptr); }

    T *get() const { return ptr; }
    T *operator->() const { return ptr; }
    T &operator*() const { return *ptr; }
    explicit operator bool() const { return ptr != nullptr; }
    int32_t use_count() const
    {
        impl_details::control *c = ctl.load();
        return c ? c->use_count() : 0;
    }
    impl_details::control *control_block() const { return ctl.load(); }

private:
    T *ptr;
    std::atomic<impl_details::control *> ctl;
};

template <class T, class U> bool operator==(const shared_ptr<T> &a, const shared_ptr<U> &b)
{
    return a.get() == b.get();
}

// A new object with its count in one block.
template <class T, class... A> shared_ptr<T> make_shared(A &&...args)
{
    auto *c = new typename shared_ptr<T>::combined_control(std::forward<A>(args)...);
    shared_ptr<T> s;
    s.reset(c->object(), c);
    return s;
}

} // namespace velmo
