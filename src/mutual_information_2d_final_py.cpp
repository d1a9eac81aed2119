/*
 * Binds mutual_information_2d_knn_final to Python. rows_mi reads a and b as 2-D float64 arrays and
 * k (default 3), then returns the checked per-row result as an array.
 */
#include "mutual_information_2d_final.hpp"
#include "mutual_information_2d_py.hpp"

namespace py = qv::py;

QV_FUNCTION(mutual_information_2d_knn_final,
            "Row-wise mutual information (nats), the final corrected version of mutual_information_2d_knn.\n\n"
            "KSG 估计在弱相关时可能因有限样本偏差得到负值; 互信息不可能为负, 因此负值截断为 0。"
            "使用 KSG 方法1, k 近邻采用 Chebyshev 距离。无法估计的行为 NaN; k 默认为 3。",
            "a", "b", py::opt("k"))
{
    return qv::mutual_information_2d::rows_mi(args, qv::mutual_information_2d_final::mutual_information_2d_knn_final);
}
