#pragma once

#include <gtest/gtest.h>

#include <memory>

namespace wanlog::test {

// What a test program starts once for all of its tests, its servers above all: an environment of type E,
// declared at namespace scope (`test::ForAllTests<Peers> peers;`) and used like a pointer (`peers->api`).
// E is built when the tests begin, after the application object exists and never for a mere listing of
// the tests; its SetUp runs before the first test, and its TearDown and destruction after the last, also
// when a test failed. A fatal failure in E's SetUp fails the program without running a test.
template <class E> class ForAllTests {
public:
    ForAllTests() { testing::AddGlobalTestEnvironment(new Holder(*this)); } // GoogleTest owns the holder
    ForAllTests(const ForAllTests &) = delete;
    ForAllTests &operator=(const ForAllTests &) = delete;

    E *operator->() const { return value_.get(); }
    E &operator*() const { return *value_; }
    E *get() const { return value_.get(); }

private:
    class Holder : public testing::Environment {
    public:
        explicit Holder(ForAllTests &owner) : owner_(owner) {}
        void SetUp() override {
            owner_.value_ = std::make_unique<E>();
            owner_.value_->SetUp();
        }
        void TearDown() override {
            if (!owner_.value_)
                return;
            owner_.value_->TearDown();
            owner_.value_.reset();
        }

    private:
        ForAllTests &owner_;
    };

    std::unique_ptr<E> value_;
};

} // namespace wanlog::test
