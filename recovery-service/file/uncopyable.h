// A base for classes that own a resource and must never be copied.
#pragma once

namespace fieldkeep {

class Uncopyable {
protected:
    Uncopyable() = default;
    ~Uncopyable() = default;

public:
    Uncopyable(const Uncopyable&) = delete;
    Uncopyable& operator=(const Uncopyable&) = delete;
};

}  // namespace fieldkeep
