// Checks shared by the two halves of scikit-learn's part of the list.
#pragma once

#include "quelvo_core/db/stored_list.h"

namespace qv::stored {

// A fitted estimator and the trees and boosting predictors it hands its input to unchecked:
// each reads only features that the input it is given has.
void estimator_after(Ctx& c, py::handle obj);

// --- the trees, ensembles and neighbours (list_sklearn.cpp, list_sklearn_neighbors.cpp) ------------

// The kinds of walks over an array's (or list's) contents that Ctx::seen remembers here.
namespace walk {
enum : int {
    TREE_FEATURES = 0x534b0001,
    TREE_DEPTH,
    PERMUTATION,
    BALL_NODES,
    LABELS,
    PREDICTOR_FEATURES,
    PREDICTOR_BITSETS,
    PREDICTOR_CATEGORIES,
    KEPT,
    FOREST,
    STAGES,
    PREDICTORS_SHAPE,
    PREDICTORS_FEATURES,
    PREDICTORS_CATEGORIES,
};
}  // namespace walk

// Whether `o` is the text `t` (without converting it).
bool text_is(py::handle o, const char* t);
// An integer of the object's own attributes, or nothing.
std::optional<std::int64_t> own_int(py::handle obj, const char* name);
// The count of features an estimator checks its input against (n_features_in_): an estimator
// that hands its input to compiled code must have one, since scikit-learn checks nothing
// without it.
std::int64_t required_width(py::handle obj, const std::string& who);

// The count of threads or processes that an estimator's predictions start (n_jobs, n_threads):
// none, a negative count (all processors but some), or at most a few hundred; the libraries
// start as many as a positive count says, at each call.
void workers_bounded(py::handle obj, const char* field, const std::string& who);

// Ball and KD trees, their distance metrics, and the neighbour estimators that search them.
void binary_tree_state(Ctx& c, py::handle obj, py::handle state);
void metric_state(Ctx& c, py::handle obj, py::handle state);
void new_obj_arguments(Ctx& c, py::handle callee, const py::tuple& args);
void neighbours_after(Ctx& c, py::handle obj);

}  // namespace qv::stored
