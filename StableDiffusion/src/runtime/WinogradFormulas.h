// The formulas of Winograd's 3 x 3 transforms, F(m x m, 3 x 3) as Lavin and Gray wrote it:
// Y = A^T [(G g G^T) . (B^T d B)] A, with the points 0, 1, -1 and infinity for m = 2 and 0, 1,
// -1, 2, -2 and infinity for m = 4. Written once for any vector width: `Vector` gives the type
// of a vector (`Vector::V`), its `lanes`, and load, store, add, sub, times (a float by a vector)
// and fma (a float by a vector, plus a vector). Every value goes through the same operations
// whatever the width, so 8-lane and 16-lane kernels give the same bits.
//
// No include guard and no namespace of its own: WinogradKernels.cpp (AVX2) and
// WinogradKernelsAVX512.cpp (AVX-512F) each include it inside their anonymous namespace, after
// defining their `Vector`, so that each keeps its own copy compiled for its instructions and the
// linker never trades one for the other.

// B^T d along one axis: a values in, a out.
template <int M, typename Vector>
inline void inputAxis(const typename Vector::V* d, typename Vector::V* v) {
    if constexpr (M == 2) {
        v[0] = Vector::sub(d[0], d[2]);
        v[1] = Vector::add(d[1], d[2]);
        v[2] = Vector::sub(d[2], d[1]);
        v[3] = Vector::sub(d[1], d[3]);
    } else {
        const auto d4MinusD2 = Vector::sub(d[4], d[2]);
        v[0] = Vector::fma(4.0f, d[0], Vector::fma(-5.0f, d[2], d[4]));
        v[1] = Vector::fma(-4.0f, Vector::add(d[1], d[2]), Vector::add(d[3], d[4]));
        v[2] = Vector::fma(4.0f, Vector::sub(d[1], d[2]), Vector::sub(d[4], d[3]));
        v[3] = Vector::fma(2.0f, Vector::sub(d[3], d[1]), d4MinusD2);
        v[4] = Vector::fma(2.0f, Vector::sub(d[1], d[3]), d4MinusD2);
        v[5] = Vector::fma(4.0f, d[1], Vector::fma(-5.0f, d[3], d[5]));
    }
}

// G g along one axis: 3 values in, a out.
template <int M, typename Vector>
inline void weightAxis(const typename Vector::V* g, typename Vector::V* u) {
    const auto outer = Vector::add(g[0], g[2]);
    if constexpr (M == 2) {
        u[0] = g[0];
        u[1] = Vector::times(0.5f, Vector::add(outer, g[1]));
        u[2] = Vector::times(0.5f, Vector::sub(outer, g[1]));
        u[3] = g[2];
    } else {
        const auto even = Vector::fma(1.0f / 24.0f, g[0], Vector::times(1.0f / 6.0f, g[2]));
        u[0] = Vector::times(0.25f, g[0]);
        u[1] = Vector::times(-1.0f / 6.0f, Vector::add(outer, g[1]));
        u[2] = Vector::times(-1.0f / 6.0f, Vector::sub(outer, g[1]));
        u[3] = Vector::fma(1.0f / 12.0f, g[1], even);
        u[4] = Vector::fma(-1.0f / 12.0f, g[1], even);
        u[5] = g[2];
    }
}

// A^T s along one axis: a values in, m out.
template <int M, typename Vector>
inline void outputAxis(const typename Vector::V* s, typename Vector::V* y) {
    if constexpr (M == 2) {
        const auto middle = Vector::add(s[1], s[2]);
        y[0] = Vector::add(s[0], middle);
        y[1] = Vector::sub(Vector::sub(s[1], s[2]), s[3]);
    } else {
        const auto sum12 = Vector::add(s[1], s[2]), difference12 = Vector::sub(s[1], s[2]);
        const auto sum34 = Vector::add(s[3], s[4]), difference34 = Vector::sub(s[3], s[4]);
        y[0] = Vector::add(Vector::add(s[0], sum12), sum34);
        y[1] = Vector::fma(2.0f, difference34, difference12);
        y[2] = Vector::fma(4.0f, sum34, sum12);
        y[3] = Vector::add(Vector::fma(8.0f, difference34, difference12), s[5]);
    }
}

// One channel's patches of 16 tiles, d[(r * a + c) * 16 + lane], transformed: position (i, j)'s
// 16 values written at v + (i * a + j) * positionStride. Columns first, then rows.
template <int M, typename Vector>
inline void inputPatches(const float* d, float* v, std::int64_t positionStride) {
    using V = typename Vector::V;
    constexpr int a = M + 2;
    for (int lane = 0; lane < 16; lane += Vector::lanes) {
        V rows[a][a];
        for (int c = 0; c < a; ++c) {
            V column[a], transformed[a];
            for (int r = 0; r < a; ++r) column[r] = Vector::load(d + (r * a + c) * 16 + lane);
            inputAxis<M, Vector>(column, transformed);
            for (int i = 0; i < a; ++i) rows[i][c] = transformed[i];
        }
        for (int i = 0; i < a; ++i) {
            V transformed[a];
            inputAxis<M, Vector>(rows[i], transformed);
            for (int j = 0; j < a; ++j) Vector::store(v + (i * a + j) * positionStride + lane, transformed[j]);
        }
    }
}

// One kernel's 3 x 3 weights, the same lanes of every value read by load(ky, kx) (column kx, row
// ky), transformed: position (i, j)'s values handed to store(i * a + j, value). Columns first.
template <int M, typename Vector, typename Load, typename Store>
inline void weightKernel(const Load& load, const Store& store) {
    using V = typename Vector::V;
    constexpr int a = M + 2;
    V rows[a][3];
    for (int kx = 0; kx < 3; ++kx) {
        V column[3], transformed[a];
        for (int ky = 0; ky < 3; ++ky) column[ky] = load(ky, kx);
        weightAxis<M, Vector>(column, transformed);
        for (int i = 0; i < a; ++i) rows[i][kx] = transformed[i];
    }
    for (int i = 0; i < a; ++i) {
        V transformed[a];
        weightAxis<M, Vector>(rows[i], transformed);
        for (int j = 0; j < a; ++j) store(i * a + j, transformed[j]);
    }
}

// Sums of 16 tiles at each of the a x a positions (sums + p * positionStride), turned into the
// tiles' m x m outputs: y[(r * m + c) * 16 + lane]. Columns first, then rows.
template <int M, typename Vector>
inline void outputTiles(const float* sums, std::int64_t positionStride, float* y) {
    using V = typename Vector::V;
    constexpr int a = M + 2;
    for (int lane = 0; lane < 16; lane += Vector::lanes) {
        V rows[M][a];
        for (int c = 0; c < a; ++c) {
            V column[a], transformed[M];
            for (int r = 0; r < a; ++r) column[r] = Vector::load(sums + (r * a + c) * positionStride + lane);
            outputAxis<M, Vector>(column, transformed);
            for (int i = 0; i < M; ++i) rows[i][c] = transformed[i];
        }
        for (int i = 0; i < M; ++i) {
            V transformed[M];
            outputAxis<M, Vector>(rows[i], transformed);
            for (int j = 0; j < M; ++j) Vector::store(y + (i * M + j) * 16 + lane, transformed[j]);
        }
    }
}
