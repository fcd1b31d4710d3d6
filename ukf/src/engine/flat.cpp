#include "flat.hpp"

#include <algorithm>

#include <Eigen/Cholesky>

namespace ukf::detail
{

namespace
{

// out[r] = sum over i of coeff[i] * a(r, i) (a: rows x points, column-major), for the rows r from
// r0 to the end, and possibly some before r0: the rows go in blocks of eight held in registers
// across the points, the last block moved back to end at the last row, so that it recomputes
// (to the same bits) rows it overlaps rather than leaving a remainder. One pass over a, with no
// packing as a blocked matrix product has.
template <int Block>
void accumulate_block(const double* data, Eigen::Index rows, Eigen::Index points,
                      const double* coeff, Eigen::Index r, double* out)
{
  using Rows = Eigen::Matrix<double, Block, 1>;
  Rows sum = Rows::Zero();
  for (Eigen::Index i = 0; i < points; ++i) {
    sum += coeff[i] * Eigen::Map<const Rows>(data + i * rows + r);
  }
  Eigen::Map<Rows>(out + r) = sum;
}

void accumulate_rows(const MatrixX& a, const double* coeff, Eigen::Index r0, double* out)
{
  const Eigen::Index rows = a.rows(), points = a.cols();
  const double* data = a.data();
  const int block = rows >= 8 ? 8 : rows >= 4 ? 4 : rows >= 2 ? 2 : 1;
  for (Eigen::Index r = r0; r < rows;) {
    const Eigen::Index start = std::min(r, rows - block);
    switch (block) {
      case 8:
        accumulate_block<8>(data, rows, points, coeff, start, out);
        break;
      case 4:
        accumulate_block<4>(data, rows, points, coeff, start, out);
        break;
      case 2:
        accumulate_block<2>(data, rows, points, coeff, start, out);
        break;
      default:
        accumulate_block<1>(data, rows, points, coeff, start, out);
        break;
    }
    r = start + block;
  }
}

}  // namespace

void symmetrise(MatrixX& m)
{
  for (Eigen::Index c = 0; c < m.cols(); ++c) {
    for (Eigen::Index r = c + 1; r < m.rows(); ++r) {
      const double mean = 0.5 * (m(r, c) + m(c, r));
      m(r, c) = mean;
      m(c, r) = mean;
    }
  }
}

void weighted_outer(const MatrixX& a, const VectorX& w, const MatrixX& b, VectorX& coeff,
                    MatrixX& out)
{
  for (Eigen::Index c = 0; c < b.rows(); ++c) {
    coeff = w.cwiseProduct(b.row(c).transpose());
    accumulate_rows(a, coeff.data(), 0, out.col(c).data());
  }
}

void weighted_outer(const MatrixX& a, const VectorX& w, VectorX& coeff, MatrixX& out)
{
  const Eigen::Index n = a.rows();
  for (Eigen::Index c = 0; c < n; ++c) {
    coeff = w.cwiseProduct(a.row(c).transpose());
    accumulate_rows(a, coeff.data(), c, out.col(c).data());
  }
  for (Eigen::Index c = 0; c < n; ++c) {
    for (Eigen::Index r = c + 1; r < n; ++r) {
      out(c, r) = out(r, c);
    }
  }
}

double block_distance2(const MatrixX& S, const VectorX& r, Eigen::Index offset, Eigen::Index size,
                       const unsigned char* used)
{
  using Small = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, 16, 16>;
  using SmallVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, 16, 1>;
  Eigen::Index k = 0;
  for (Eigen::Index j = 0; j < size; ++j) {
    k += used[j];
  }
  if (k == 0) {
    return 0.0;
  }
  const auto gather = [&](auto& block, auto& v) {
    Eigen::Index a = 0;
    for (Eigen::Index i = 0; i < size; ++i) {
      if (used[i] == 0) {
        continue;
      }
      v(a) = r(offset + i);
      Eigen::Index b = 0;
      for (Eigen::Index j = 0; j < size; ++j) {
        if (used[j] != 0) {
          block(a, b++) = S(offset + i, offset + j);
        }
      }
      ++a;
    }
    return v.dot(block.ldlt().solve(v));
  };
  if (k <= 16) {
    Small block(k, k);
    SmallVector v(k);
    return gather(block, v);
  }
  MatrixX block(k, k);
  VectorX v(k);
  return gather(block, v);
}

}  // namespace ukf::detail
