#pragma once

#include <utility>

// A multicast callback over a function type that returns nothing. Subscribers are
// member functions of objects (not owned) or whole delegates (copied at the moment
// of subscribing). Firing calls them oldest first. A delegate is a value: copying
// it copies its subscribers.
template <typename Signature>
class Delegate;

template <typename... Args>
class Delegate<void(Args...)>
{
public:
    class DelegateImplBase
    {
    public:
        DelegateImplBase() = default;
        virtual ~DelegateImplBase() = default;
        virtual DelegateImplBase* clone() const = 0;
        virtual void invoke(Args... args) = 0;

        DelegateImplBase* next = nullptr;

    protected:
        DelegateImplBase(const DelegateImplBase&) : next(nullptr) {}
        DelegateImplBase& operator=(const DelegateImplBase&) = delete;
    };

    template <typename Target>
    class DelegateImpl;

    // A node that calls a member function on an object.
    template <typename Obj, typename Fn>
    class DelegateImpl<std::pair<Obj*, Fn>> : public DelegateImplBase
    {
    public:
        explicit DelegateImpl(const std::pair<Obj*, Fn>& target) : mTarget(target) {}
        DelegateImplBase* clone() const override { return new DelegateImpl(mTarget); }
        void invoke(Args... args) override { (mTarget.first->*mTarget.second)(std::forward<Args>(args)...); }

    private:
        std::pair<Obj*, Fn> mTarget;
    };

    // A node that fires a copy of another delegate.
    template <typename S>
    class DelegateImpl<Delegate<S>> : public DelegateImplBase
    {
    public:
        explicit DelegateImpl(const Delegate<S>& target) : mTarget(target) {}
        DelegateImplBase* clone() const override { return new DelegateImpl(mTarget); }
        void invoke(Args... args) override { mTarget(std::forward<Args>(args)...); }

    private:
        Delegate<S> mTarget;
    };

    Delegate() = default;

    Delegate(const Delegate& other) : mHead(cloneChain(other.mHead)) {}

    Delegate& operator=(const Delegate& other)
    {
        if (this == &other)
            return *this;
        DelegateImplBase* copy = cloneChain(other.mHead); // may throw: we stay as we were
        deleteChain(mHead);
        mHead = copy;
        return *this;
    }

    ~Delegate() { deleteChain(mHead); }

    // Subscribes a member function: `d += std::make_pair(this, &Class::method)`.
    template <typename Obj, typename Fn>
    Delegate& operator+=(const std::pair<Obj*, Fn>& target)
    {
        push(new DelegateImpl<std::pair<Obj*, Fn>>(target));
        return *this;
    }

    // Subscribes a copy of another delegate as it is now.
    Delegate& operator+=(const Delegate& other)
    {
        push(new DelegateImpl<Delegate>(other));
        return *this;
    }

    // Calls every subscriber, oldest first. A subscriber that throws ends the
    // firing; the exception reaches the caller.
    void operator()(Args... args) const
    {
        if (!mHead)
            return;
        fireFrom(mHead, args...);
    }

    bool empty() const { return mHead == nullptr; }

private:
    void push(DelegateImplBase* node)
    {
        node->next = mHead;
        mHead = node;
    }

    // The newest node is the head, so the tail is fired first.
    static void fireFrom(DelegateImplBase* node, Args&... args)
    {
        if (node->next)
            fireFrom(node->next, args...);
        node->invoke(static_cast<Args>(args)...);
    }

    static void deleteChain(DelegateImplBase* node)
    {
        while (node)
        {
            DelegateImplBase* next = node->next;
            delete node;
            node = next;
        }
    }

    static DelegateImplBase* cloneChain(const DelegateImplBase* src)
    {
        DelegateImplBase* head = nullptr;
        DelegateImplBase* tail = nullptr;
        try
        {
            for (; src; src = src->next)
            {
                DelegateImplBase* c = src->clone();
                c->next = nullptr;
                if (tail)
                    tail->next = c;
                else
                    head = c;
                tail = c;
            }
        }
        catch (...)
        {
            deleteChain(head);
            throw;
        }
        return head;
    }

    DelegateImplBase* mHead = nullptr;
};
