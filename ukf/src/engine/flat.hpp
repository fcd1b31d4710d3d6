#pragma once

// The dense operations the engine's stages share, on the columns of its matrices.
#include <vector>

#include "ukf/helpers.hpp"

namespace ukf::detail
{

/// Sets both triangles of a square matrix to their mean.
void symmetrise(MatrixX& m);
/// out = A diag(w) B^T, the weighted sum of the outer products of the columns of A and B (one
/// column per sigma point); `coeff` is scratch of one entry per point.
void weighted_outer(const MatrixX& a, const VectorX& w, const MatrixX& b, VectorX& coeff,
                    MatrixX& out);
/// out = A diag(w) A^T: the lower triangle summed, then mirrored.
void weighted_outer(const MatrixX& a, const VectorX& w, VectorX& coeff, MatrixX& out);
/// r^T S^-1 r over the entries of one sensor's block that `used` marks; 0 when there are none.
/// Blocks of up to 16 measured entries are solved on the stack.
double block_distance2(const MatrixX& S, const VectorX& r, Eigen::Index offset, Eigen::Index size,
                       const unsigned char* used);

// Wraps the given rows (the Euler angles) of the columns of m from `first` on.
inline void wrap_rows(MatrixX& m, const std::vector<Eigen::Index>& rows, Eigen::Index first = 0)
{
  // Held in locals: the rare case of a wrap is a call, after which members would be read again.
  const Eigen::Index n = m.rows(), columns = m.cols();
  double* const data = m.data();
  const Eigen::Index* const row = rows.data();
  const std::size_t count = rows.size();
  for (Eigen::Index i = first; i < columns; ++i) {
    double* const column = data + i * n;
    for (std::size_t k = 0; k < count; ++k) {
      column[row[k]] = wrap_angle(column[row[k]]);
    }
  }
}

// Resizes only when the shape changes, so that a steady run allocates nothing.
inline void shape(MatrixX& m, Eigen::Index rows, Eigen::Index cols)
{
  if (m.rows() != rows || m.cols() != cols) {
    m.resize(rows, cols);
  }
}

inline void shape(VectorX& v, Eigen::Index size)
{
  if (v.size() != size) {
    v.resize(size);
  }
}

}  // namespace ukf::detail
