#include "covariance.hpp"

#include <Eigen/Eigenvalues>

namespace localisation
{

// With configured = L L^T and L^-1 given L^-T = V diag(lambda) V^T, the floor is
// L V diag(max(lambda, 1)) V^T L^T. It is `given` itself when given >= configured, `configured`
// itself when given <= configured, and positive definite whenever `configured` is.
Eigen::MatrixXd floor_covariance(const Eigen::MatrixXd& given, const Eigen::MatrixXd& configured)
{
  const Eigen::LLT<Eigen::MatrixXd> llt(configured);
  if (llt.info() != Eigen::Success) {
    // No floor can be drawn under a configured noise that is not positive definite: raise the
    // variances only.
    Eigen::MatrixXd out = given;
    out.diagonal() = given.diagonal().cwiseMax(configured.diagonal());
    return out;
  }
  const Eigen::MatrixXd l = llt.matrixL();
  const Eigen::MatrixXd relative =
    llt.matrixL().solve(llt.matrixL().solve(given).transpose()).transpose();
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> eigen(0.5 *
                                                             (relative + relative.transpose()));
  const Eigen::VectorXd lambda = eigen.eigenvalues();
  if (lambda.minCoeff() >= 1.0) {
    return given;
  }
  if (lambda.maxCoeff() <= 1.0) {
    return configured;
  }
  const Eigen::MatrixXd lv = l * eigen.eigenvectors();
  Eigen::MatrixXd out = lv * lambda.cwiseMax(1.0).asDiagonal() * lv.transpose();
  return 0.5 * (out + out.transpose());
}

}  // namespace localisation
