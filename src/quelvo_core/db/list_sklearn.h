// Checks shared by the two halves of scikit-learn's part of the list (and XGBoost's): the trees,
// ensembles and neighbours, the fitted forms of every estimator and transformer, what they may
// call when they are used, and the cap on the workers they start.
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
    FLOATS,
};
}  // namespace walk

// Whether `o` is the text `t` (without converting it); false for a missing field.
bool text_is(py::handle o, const char* t);
// An integer of the object's own attributes, or nothing.
std::optional<std::int64_t> own_int(py::handle obj, const char* name);
// The count of features an estimator checks its input against (n_features_in_): an estimator
// that hands its input to compiled code must have one, since scikit-learn checks nothing
// without it.
std::int64_t required_width(py::handle obj, const std::string& who);

// The count of threads or processes that an object asks its library to start (n_jobs,
// n_threads, nthread): none or an integer (a negative one: all processors but some), else
// refused. The libraries start as many as a positive count says, at each call (bagging and the
// column transformers start processes), so a count above core::worker_cap(), as a machine of
// more processors saves it, is lowered to the cap in the loaded object's own attributes; the
// rest of the object answers as it would with any count. In list_sklearn_forms.cpp.
void workers_bounded(py::handle obj, const char* field, const std::string& who);
// The same for a count held in `dict` under `key` (the parameters XGBoost's classifier keeps
// beyond its own), lowered to the cap there: whether it is none or an integer.
bool workers_capped(py::handle dict, const char* key);

// --- arrays that compiled code reads ------------------------------------------------------------------

// Whether `array` is a NumPy array whose elements are laid out as the library's `dtype`, as
// NumPy compares them: the same fields in the same order, of the same types in the same byte
// order at the same offsets, in elements of the same size. In list_sklearn.cpp.
bool laid_out_as(py::handle array, py::handle dtype);

// What a check lets an array of floating values hold.
enum FloatRule : int { FINITE, FINITE_OR_NAN, NOT_NAN, WEIGHTS };
// The values of an array of numbers held to `rule` (a single number, or an array of no
// dimensions, only to not being NaN): else refused, naming the field (and `part`, "'V': ", when
// they are an item of it) and saying `why`; each array walked once per rule. Integers and truth
// values are numbers. In list_sklearn_neighbors.cpp.
void floats_within(Ctx& c, py::handle value, FloatRule rule, const std::string& who, const std::string& field,
                   const std::string& part, const char* why);

// --- fitted forms and what is called at use (list_sklearn_forms.cpp) --------------------------------

// The sizes that a class's table of fitted forms names (F its features, C its classes, ...),
// each set by the first value that meets it.
class Sizes {
public:
    std::optional<std::int64_t> get(char symbol) const;
    void set(char symbol, std::int64_t value, bool by_array);
    // whether an array or list of the object holds that many values
    bool held(char symbol) const { return held_ >> index(symbol) & 1u; }

private:
    static unsigned index(char symbol) { return static_cast<unsigned>(symbol - 'A') % 26u; }
    std::int64_t values_[26] = {};
    std::uint32_t set_ = 0, held_ = 0;
};

// Whether `value` has one of the forms `forms` (in the tiny language explained in
// list_sklearn_forms.cpp), setting the sizes it meets first; refuses it naming the field (and
// `part`, "item 3: ", when it is an item of the field) otherwise.
void has_form(py::handle value, const char* forms, Sizes& sizes, const std::string& who, const std::string& field,
              const std::string& part = "");

// The fitted arrays, counts and settings that the object's methods read, each held to the form
// that fitting gives it in the table of its class, and its thread and process counts held to
// the cap (workers_bounded);
// `sizes` gets the sizes found. Classes without a table have only the counts common to every
// estimator checked.
void fitted_forms(Ctx& c, py::handle obj, Sizes& sizes);
void fitted_forms(Ctx& c, py::handle obj);

// Ball and KD trees, their distance metrics, and the neighbour estimators that search them.
void binary_tree_state(Ctx& c, py::handle obj, py::handle state);
void metric_state(Ctx& c, py::handle obj, py::handle state);
void new_obj_arguments(Ctx& c, py::handle callee, const py::tuple& args);
void neighbours_after(Ctx& c, py::handle obj);

}  // namespace qv::stored
