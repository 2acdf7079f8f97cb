// The Mersenne Twister of NumPy's legacy generator (`numpy.random.RandomState`, whose
// process-wide instance serves `np.random.seed`, `np.random.shuffle`, ...), draw for draw.
//
// The state is the one `np.random.get_state()` shows: 624 key words and a position. Reading it
// there, drawing here and writing it back with `np.random.set_state` leaves the interpreter's
// generator exactly where the same draws made through NumPy would have left it.
//
//   qv::core::Mt19937 g;
//   g.seed(13);                                                   // as np.random.seed(13)
//   for (i = n - 1; i >= 1; --i) swap(x[i], x[g.interval(i)]);   // as np.random.shuffle(x)
#pragma once

#include <cstdint>

namespace qv::core {

class Mt19937 {
public:
    static constexpr int N = 624;

    // np.random.seed(s) for an integer 0 <= s < 2**32.
    void seed(std::uint32_t s);
    // The state as get_state() gives it: the key words and the position (0 to N; N: the block
    // is used up).
    void load(const std::uint32_t* key, int pos);
    const std::uint32_t* key() const { return key_; }
    int pos() const { return pos_; }

    // The next 32-bit output.
    std::uint32_t next32() {
        if (pos_ >= N) refill();
        return out_[pos_++];
    }

    // A uniform integer in [0, max] by masked rejection, as NumPy's random_interval draws it
    // for max < 2**32.
    std::uint32_t interval(std::uint32_t max) {
        if (max == 0) return 0;
        const std::uint32_t mask = 0xffffffffu >> __builtin_clz(max);  // smallest 2**b - 1 >= max
        std::uint32_t v;
        while ((v = next32() & mask) > max) {
        }
        return v;
    }

private:
    void refill();  // the generator's twist of the 624 key words
    void temper();  // out_ from key_

    std::uint32_t key_[N] = {};
    std::uint32_t out_[N] = {};  // the tempered outputs of the current block
    int pos_ = N;
};

}  // namespace qv::core
