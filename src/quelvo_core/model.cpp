// quelvo_core.model: one wrapper through which pipelines and steps handle a classification
// estimator, whatever library it comes from, plus three ready-made defaults.
#include "quelvo_core/model.h"
#include "support/checks.h"

#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

namespace {

// `from <module> import <name>`; None when the import fails with ImportError (each estimator
// is guarded on its own, so a missing XGBoost only disables the XGBoost default).
py::object import_estimator(const char* module, const char* name) {
    // Each name is imported on its own, so a failure in one package leaves the other defaults
    // usable.
    try {
        return py::module_::import(module).attr(name);
    } catch (py::error_already_set& e) {
        // Only ImportError becomes None; an error raised while the package itself runs its import
        // code still propagates.
        if (e.matches(PyExc_ImportError)) return py::none();
        // A bare rethrow keeps the original Python exception and traceback unchanged.
        throw;
    }
}

// The estimator class held in the module attribute `attr`, or ImportError naming `package`
// (and how to install it, when `install` is given).
py::object estimator_class(py::handle module, const char* attr, const char* package, const char* wrapper,
                           const char* install = nullptr) {
    // The attribute was set at module start-up by import_estimator, so None here means that import
    // failed then.
    py::object cls = module.attr(attr);
    if (cls.is_none()) {
        // For example, wrapper "DefaultLogisticRegression" and package "scikit-learn" give
        // "DefaultLogisticRegression needs the package 'scikit-learn', which could not be
        // imported".
        std::string msg = std::string(wrapper) + " needs the package '" + package +
                          "', which could not be imported";
        if (install) msg += std::string("; install it with: ") + install;
        // The ImportError instance is built with its name attribute set to the package, so callers
        // can test exc.name rather than parse the message.
        py::object err = py::handle(PyExc_ImportError)(py::str(msg), py::arg("name") = py::str(package));
        // Setting the instance as the pending Python error and throwing error_already_set hands
        // this exact object, name included, to the caller.
        PyErr_SetObject(PyExc_ImportError, err.ptr());
        throw py::error_already_set();
    }
    return cls;
}

// Default subclasses do not call Model.__init__, so this sets the same three attributes
// Model.__init__ sets, leaving a default in the state of a Model built from an architecture only.
void init_default(py::object self, py::object estimator) {
    py::setattr(self, "model_architecture", estimator);
    py::setattr(self, "model_fitted", py::none());
    py::setattr(self, "_model_fit_run", py::bool_(false));
}

}  // namespace

py::object unfitted_model_copy(py::handle model) {
    // A shallow copy keeps the class and shares every other attribute with the original; only the
    // two estimator attributes below are replaced.
    py::object copy = attr_cached("copy", "copy")(model);
    py::object arch = model.attr("model_architecture");
    // A wrapper built from a fitted estimator only may have no architecture, so the fitted
    // estimator serves as the template.
    if (arch.is_none()) arch = model.attr("model_fitted");
    // With safe=False, sklearn's clone deep-copies an object that has no get_params instead of
    // raising.
    py::setattr(copy, "model_architecture", attr_cached("sklearn.base", "clone")(arch, py::arg("safe") = false));
    // The clone is unfitted, so predict on the copy needs fit first.
    py::setattr(copy, "model_fitted", py::none());
    return copy;
}

namespace {

// What the three default models share in their documentation.
#define QV_DEFAULT_MODEL_DOC(what, settings)                                                        \
    what ", wrapped as a Model: fit(x, y) fits it and predict(x) predicts with it.\n\n"       \
    "    Settings: " settings "; the library's defaults otherwise.\n"                            \
    "    Keyword arguments are accepted and ignored: they change no setting.\n"                    \
    "    "

const char* const MODEL_INIT_DOC =
    "\n"
    "        :param model_architecture: the estimator to fit, anything with fit(x, y) returning the fitted\n"
    "            estimator (scikit-learn, XGBoost, ...)\n"
    "        :param model_fitted: an estimator fitted already, anything with predict(x); it is also the\n"
    "            architecture when none is given. One of the two must be given (ValueError otherwise).\n"
    "        :param kwargs: accepted and ignored\n"
    "        ";

py::object define_model(py::module_& m) {
    // var_kwargs lets Model(...) take any extra keywords, which the lambda never reads.
    static const Signature init_sig("Model.__init__", {{"self"}, {"model_architecture", none()}, {"model_fitted", none()}},
                                    false, /*var_kwargs=*/true);
    static const Signature fit_sig("Model.fit", {{"self"}, {"x"}, {"y"}});
    static const Signature predict_sig("Model.predict", {{"self"}, {"x"}});

    return ClassDef(m, "Model")
        .doc("User supplied dataset model")
        .attr("NAME", py::none())
        .method("__init__", init_sig,
                [](Bound& a) -> py::object {
                    py::object self = a["self"];
                    py::object architecture = a["model_architecture"];
                    py::object fitted = a["model_fitted"];
                    // Identity tests: an unfitted scikit-learn ensemble raises on len(), so the
                    // truth test cannot be used on estimators.
                    if (architecture.is_none() && fitted.is_none())
                        raise_value_error("model_architecture or model_fitted must be provided");
                    py::setattr(self, "model_fitted", fitted);
                    // Falling back to the fitted estimator lets fit() refit it; for a scikit-learn
                    // estimator, fit returns the same object, so the two attributes then name one
                    // estimator.
                    py::setattr(self, "model_architecture", architecture.is_none() ? fitted : architecture);
                    // has_model_fit_run reports False until fit() runs, even when a fitted
                    // estimator was passed in.
                    py::setattr(self, "_model_fit_run", py::bool_(false));
                    return py::none();
                },
                MODEL_INIT_DOC)
        .method("fit", fit_sig,
                [](Bound& a) -> py::object {
                    py::object self = a["self"];
                    // The wrapper keeps whatever the estimator's fit returns as model_fitted, so
                    // fit must return the fitted estimator.
                    py::object fitted = self.attr("model_architecture").attr("fit")(a["x"], a["y"]);
                    py::setattr(self, "model_fitted", fitted);
                    py::setattr(self, "_model_fit_run", py::bool_(true));
                    return py::none();
                })
        .method("predict", predict_sig,
                [](Bound& a) -> py::object { return a["self"].attr("model_fitted").attr("predict")(a["x"]); })
        .property("has_model_fit_run", [](py::object self) -> py::object { return self.attr("_model_fit_run"); })
        .build();
}

void define_default_random_forest(py::module_& m, py::handle model_cls) {
    // The module is captured so the estimator class is looked up each time the wrapper is built,
    // not when the class is defined.
    py::object mod = m;
    static const Signature rf_sig("DefaultRandomForestClassifier.__init__", {{"self"}}, false, true);
    ClassDef(m, "DefaultRandomForestClassifier")
        .doc(QV_DEFAULT_MODEL_DOC("A scikit-learn RandomForestClassifier",
                                  "n_estimators 100, min_samples_leaf 3, max_features 0.5,\n"
                                  "    max_depth 30, n_jobs -1 (every processor), random_state 4"))
        .base(model_cls)
        .attr("NAME", py::str("RandomForest"))
        .method("__init__", rf_sig,
                [mod](Bound& a) -> py::object {
                    // A missing scikit-learn therefore raises ImportError only when
                    // DefaultRandomForestClassifier() is called, not at `import quelvo_core`.
                    py::object cls = estimator_class(mod, "RandomForestClassifier", "scikit-learn",
                                                     "DefaultRandomForestClassifier");
                    init_default(a["self"], cls(py::arg("n_estimators") = 100, py::arg("min_samples_leaf") = 3,
                                                py::arg("max_features") = 0.5, py::arg("max_depth") = 30,
                                                py::arg("n_jobs") = -1, py::arg("oob_score") = false,
                                                py::arg("random_state") = 4));
                    return py::none();
                })
        .build();
}

void define_default_xgboost(py::module_& m, py::handle model_cls) {
    py::object mod = m;
    static const Signature xgb_sig("DefaultXGBoostClassifier.__init__", {{"self"}}, false, true);
    ClassDef(m, "DefaultXGBoostClassifier")
        .doc(QV_DEFAULT_MODEL_DOC("An XGBoost XGBClassifier", "eval_metric \"logloss\", random_state 4, verbosity 0"))
        .base(model_cls)
        .attr("NAME", py::str("XGBoost"))
        .method("__init__", xgb_sig,
                [mod](Bound& a) -> py::object {
                    // Only the XGBoost default carries an install hint, naming the package extra
                    // that brings in xgboost.
                    py::object cls = estimator_class(
                        mod, "XGBClassifier", "xgboost", "DefaultXGBoostClassifier",
                        "pip install 'quelvo_core[xgboost]' (in a clone of quelvo_core: pip install '.[xgboost]')");
                    init_default(a["self"], cls(py::arg("use_label_encoder") = false,
                                                py::arg("eval_metric") = "logloss", py::arg("random_state") = 4,
                                                py::arg("verbosity") = 0, py::arg("silent") = true));
                    return py::none();
                })
        .build();
}

void define_default_logistic_regression(py::module_& m, py::handle model_cls) {
    py::object mod = m;
    static const Signature lr_sig("DefaultLogisticRegression.__init__", {{"self"}}, false, true);
    ClassDef(m, "DefaultLogisticRegression")
        .doc(QV_DEFAULT_MODEL_DOC("A scikit-learn LogisticRegression", "random_state 4, max_iter 1000"))
        .base(model_cls)
        .attr("NAME", py::str("LogisticRegression"))
        .method("__init__", lr_sig,
                [mod](Bound& a) -> py::object {
                    py::object cls =
                        estimator_class(mod, "LogisticRegression", "scikit-learn", "DefaultLogisticRegression");
                    // max_iter 1000 raises the iteration cap above scikit-learn's default of 100.
                    init_default(a["self"], cls(py::arg("random_state") = 4, py::arg("max_iter") = 1000));
                    return py::none();
                })
        .build();
}

#undef QV_DEFAULT_MODEL_DOC

}  // namespace

void init_model(py::module_& m) {
    // The docstring is set before the class definitions, which follow on the same module object.
    m.attr("__doc__") = py::str("\nQUELVO Core data model representations\n");

    // Each attribute holds the estimator class or None; estimator_class reads these at
    // construction and turns None into an ImportError.
    m.attr("RandomForestClassifier") = import_estimator("sklearn.ensemble", "RandomForestClassifier");
    m.attr("LogisticRegression") = import_estimator("sklearn.linear_model", "LogisticRegression");
    m.attr("XGBClassifier") = import_estimator("xgboost", "XGBClassifier");

    // Model must exist first, since each default takes its class as the base.
    py::object model_cls = define_model(m);
    define_default_random_forest(m, model_cls);
    define_default_xgboost(m, model_cls);
    define_default_logistic_regression(m, model_cls);
}

void check_model(py::handle model, const std::string& name, py::handle error_type) {
    // The error names `name` and the expected kind and is raised as error_type when the object
    // lacks fit, predict or model_fitted.
    check_kind(model, name,
               "a Model (an object with fit, predict and model_fitted, such as DefaultRandomForestClassifier())",
               {"fit", "predict", "model_fitted"}, error_type);
}

}  // namespace qv
