/*
 * Builds the DataPipeline class. Its constructor checks every argument before it writes any
 * attribute. It then fills the pipeline's attributes and its store with the dataset, bias
 * parameters, encoder, model and empty result containers, and hands the steps and store on to
 * Pipeline.__init__ through super(). init_steps builds the default steps from whatever the store
 * holds when it is called, unless steps are already set. The pipeline_args checks defined here
 * treat a value as given when its truth test is true or fails, and the debias constructor calls
 * them too.
 */
#include "quelvo_core/pipelines/data_pipeline.h"

#include "quelvo_core/model.h"

#include "quelvo_core/dataset.h"
#include "quelvo_core/pipeline.h"
#include "support/args.h"
#include "support/checks.h"
#include "support/classdef.h"
#include "support/modules.h"

namespace qv {

namespace {

// Set once the class is built. init passes this class object to super(), not type(self), so that
// on a subclass instance the lookup continues after DataPipeline in the method order and does not
// recurse.
PyObject* g_data_pipeline = nullptr;  // the class, for super()

// Logged at WARNING at the end of every construction that gets past the checks, after the base
// constructor has run.
constexpr const char* PROTECTED_COLUMN_NOTICE =
    "Quelvo removed the column encoding the protected attribute values from the dataset. The models are fitted and "
    "metrics are computed on a dataset without the protected attribute column. The protected attribute values can "
    "be found in the protected_train or protected_valid fields of each dataset";


using pipeline_args::given;

// What a table handed in where the data pipeline takes its data should have been.
const char* const LOADER_WORDS =
    "a DatasetLoader (make one from a data frame: DatasetLoader(data=frame, label=..., bias_params=..., ...))";
const char* const DATASET_WORDS = "a Dataset (a DatasetLoader makes one: pass the loader as dataset_loader)";

// The data: a dataset with its bias parameters, or else a loader that holds its dataset.
void check_data(py::handle dataset_loader, py::handle dataset, py::handle bias_params) {
    // The loader is checked only when given. A given dataset takes precedence as the data, but the
    // loader is still kept as the dataset_loader attribute.
    if (given(dataset_loader))
        check_kind(dataset_loader, "dataset_loader", LOADER_WORDS, {"initial_dataset", "bias_params", "encoder"});
    if (given(dataset)) {
        check_kind(dataset, "dataset", DATASET_WORDS,
                   {"x_train", "y_train", "protected_train", "x_valid", "y_valid", "protected_valid", "col"});
        // bias_params is checked here only alongside a dataset, because init has already required
        // it in that case; with a loader, the loader's own bias_params are used instead.
        check_kind(bias_params, "bias_params", "a BiasParams",
                   {"protected", "privileged", "unprivileged", "positive_outcome_label", "negative_outcome_label"});
        auto field = [&](const char* name) { return dataset.attr(name); };
        check_dataset_parts(field("x_train"), field("y_train"), field("protected_train"), field("x_valid"),
                            field("y_valid"), field("protected_valid"), field("col"), "");
    } else if (dataset_loader.attr("initial_dataset").is_none()) {
        // Reached only when no dataset is given, so init has already ensured that a loader is. A
        // loader whose initial_dataset is None has nothing to put in the store.
        raise_value_error("'dataset_loader' holds no dataset (a loader restored from a stored pipeline keeps its "
                          "settings only); build the loader again from the data");
    }
}

// All checks come first and raise before any attribute or store entry is written; after that come
// the defaults, the store, the base constructor, and finally the tag and warnings.
py::object init(Bound& a) {
    py::object self = a["self"];
    py::object dataset_loader = a["dataset_loader"], dataset = a["dataset"], bias_params = a["bias_params"];
    py::object model = a["model"], metrics = a["metrics"], store = a["store"];

    // An argument is given when it is true; an object with no truth value (a data frame, an
    // array) counts as given, and the checks below say what was expected instead.
    if (!given(dataset_loader) && !given(dataset))
        raise_value_error("A DataPipeline object needs a Dataset or a Dataset Loader object to read data from");
    // A dataset carries no bias parameters, unlike a loader. For example, dataset=ds with
    // bias_params=None is refused here, while dataset_loader=loader alone passes.
    if (given(dataset) && !given(bias_params))
        raise_value_error("A DataPipeline object needs bias parameters passed in the bias_params variable");
    check_data(dataset_loader, dataset, bias_params);
    // Only a given model is checked, and AttributeError is handed in as the kind of error to raise
    // for it.
    if (given(model)) check_model(model, "model", PyExc_AttributeError);
    pipeline_args::check_metrics(metrics);
    pipeline_args::check_store(store);
    pipeline_args::check_steps(a["steps"]);
    check_pipeline_keywords(a.var_kwargs);

    // A model that is not given is replaced by a new DefaultRandomForestClassifier called with no
    // arguments.
    py::setattr(self, "model",
                given(model) ? model : require_module("quelvo_core.model").attr("DefaultRandomForestClassifier")());
    // An empty list is not given, so metrics=[] also gets a new [true_pos_rate]. A given list is
    // kept as the same object.
    if (!given(metrics)) {
        py::list l;
        l.append(require_module("quelvo_core.metrics").attr("true_pos_rate"));
        metrics = l;
    }
    py::setattr(self, "metrics", metrics);
    // Without a store the pipeline gets a new Store. A given store is written into directly, so
    // its dataset and bias_params entries are overwritten by the setattr calls below.
    if (!given(store)) store = require_module("quelvo_core.store").attr("Store")();
    py::setattr(self, "dataset_loader", dataset_loader);
    py::setattr(self, "refit", a["refit"]);

    // The store is filled either from the given dataset with the given bias_params, or from the
    // loader's initial dataset, bias parameters and encoder; only the loader path overwrites
    // encoder.
    if (given(dataset)) {
        py::setattr(store, "dataset", dataset);
        py::setattr(store, "bias_params", bias_params);
        // A dataset comes without label encoders: the steps that decode categories read
        // None then, unless a store up the chain holds the encoders.
        store.attr("set_default")("encoder", py::none());
    } else {
        py::setattr(store, "dataset", dataset_loader.attr("initial_dataset"));
        py::setattr(store, "bias_params", dataset_loader.attr("bias_params"));
        py::setattr(store, "encoder", dataset_loader.attr("encoder"));
    }
    py::setattr(store, "model", model);
    // The result containers go in through set_default, unlike the data entries above, which
    // setattr always writes.
    store.attr("set_default")("repaired_datasets", py::list());
    for (const char* key : {"computed_metrics", "protected_metrics", "diff_metrics", "kpis"})
        store.attr("set_default")(key, py::dict());

    // steps and store are added to the extra keywords. The store passed on is always the one
    // filled above, so the base constructor receives it even when the caller gave none.
    py::dict kwargs = a.var_kwargs;
    kwargs["steps"] = a["steps"];
    kwargs["store"] = store;
    py::object super_init = builtins().attr("super")(py::handle(g_data_pipeline), self).attr("__init__");
    super_init(**kwargs);

    // add_tag and log are reached only after Pipeline.__init__ has run.
    self.attr("add_tag")("data pipeline");
    py::object log = self.attr("log");
    // Reads model_fitted of the model actually kept, the default one included. The
    // protected-column notice is logged either way.
    if (truthy(self.attr("model").attr("model_fitted"))) log.attr("warning")(FITTED_MODEL_LEAK_WARNING);
    log.attr("warning")(PROTECTED_COLUMN_NOTICE);
    return py::none();
}

// Keeps any non-empty steps. Otherwise it builds four steps: fit on the training rows, metrics on
// the validation rows, then the KPIs and binning steps. The dataset and bias_params are read from
// self.store at the time of this call, not at construction, so the steps see what the store holds
// then.
py::object init_steps(Bound& a) {
    py::object self = a["self"];
    // An empty list is falsy, so steps=[] also gets the default steps.
    if (truthy(self.attr("steps"))) return py::none();
    py::module_ steps = require_module("quelvo_core.pipelines.steps");
    auto dataset = [&] { return self.attr("store").attr("dataset"); };
    py::list built;
    built.append(steps.attr("FitModelStep")(dataset().attr("x_train"), dataset().attr("y_train"),
                                            py::arg("refit") = self.attr("refit")));
    built.append(steps.attr("CalculateMetricsStep")(
        py::arg("x") = dataset().attr("x_valid"), py::arg("pred") = py::none(),
        py::arg("label") = dataset().attr("y_valid"), py::arg("protected") = dataset().attr("protected_valid"),
        py::arg("bias_params") = self.attr("store").attr("bias_params"), py::arg("metrics") = self.attr("metrics")));
    built.append(steps.attr("DataPipelineKPIsStep")());
    built.append(steps.attr("BinningStep")());
    py::setattr(self, "steps", built);
    return py::none();
}

}  // namespace

// Each accessor reads self.model when it is called, so a model assigned after construction is the
// one returned. Signature names carry the class prefix: cls "DebiasPipeline" gives
// "DebiasPipeline.get_model".
void add_model_accessors(ClassDef& cd, const char* cls) {
    auto sig = [cls](const char* name) { return Signature(std::string(cls) + "." + name, {Param("self")}); };
    cd.method(
          "get_model_architecture", sig("get_model_architecture"),
          [](Bound& a) -> py::object { return a["self"].attr("model").attr("model_architecture"); },
          "Return the model's architecture")
        .method(
            "get_model_fit", sig("get_model_fit"),
            [](Bound& a) -> py::object { return a["self"].attr("model").attr("model_fitted"); },
            "Return the model's fit")
        .method(
            "get_model", sig("get_model"), [](Bound& a) -> py::object { return a["self"].attr("model"); },
            "Get the model from the pipeline");
}

const char* const INIT_DOC =
    "\n"
    "        The baseline pipeline: its run fits the model on the training rows, computes the metrics on\n"
    "        the validation rows, the data pipeline's KPIs, and a binned copy of the dataset (unless steps\n"
    "        are given). The other pipelines take it as their parent.\n\n"
    "        :param dataset_loader: a DatasetLoader whose initial dataset, bias parameters and encoders\n"
    "            are used\n"
    "        :param dataset: a Dataset, used instead of the loader's; bias_params must then be given too\n"
    "        :param bias_params: the BiasParams of the dataset, in the coding of its arrays\n"
    "        :param model: the Model to fit and measure; None: a new DefaultRandomForestClassifier\n"
    "        :param metrics: the metric functions to compute; None: a new [true_pos_rate]\n"
    "        :param store: a Store to use instead of a new one\n"
    "        :param steps: the steps to run; None: the default steps, built at the first run\n"
    "        :param refit: refit a model that is fitted already\n"
    "        :param kwargs: name, project, record_to_db, parent_pipeline: handed to Pipeline\n"
    "        ";

namespace pipeline_args {

// PyObject_IsTrue returns 1, 0, or -1 on error; the error is cleared and -1 counts as given. For
// example, None, 0, "" and [] are not given, while a two-element numpy array, whose truth test
// raises ValueError, is given.
bool given(py::handle v) {
    const int t = PyObject_IsTrue(v.ptr());
    if (t < 0) PyErr_Clear();
    return t != 0;
}

// Only a given value is checked, so None and an empty list both pass.
void check_metrics(py::handle metrics) {
    if (given(metrics)) check_callables(metrics, "metrics", "a list of metric functions");
}

void check_store(py::handle store) {
    if (given(store)) check_store_argument(store, "store");
}

void check_data_pipeline(py::handle pipeline, const char* name) {
    // Looks for get_model and store on the value, with AttributeError as the kind of error rather
    // than TypeError.
    check_kind(pipeline, name, "a DataPipeline", {"get_model", "store"}, PyExc_AttributeError);
}

namespace {
// An element is any instance of the Pipeline base class, or any object with a callable execute.
// The getattr fallback is None, which PyCallable_Check rejects, so an object without execute is
// not an element.
bool is_element(py::handle element) {
    return is_instance(element, pipeline_class()) ||
           PyCallable_Check(py::getattr(element, "execute", py::none()).ptr());
}
}  // namespace

// A falsy element passes unchecked, so None stands for no element.
void check_element(py::handle element, const char* name) {
    if (given(element) && !is_element(element))
        raise_type_error(std::string("'") + name + "' must be a Pipeline or a Step, not " + type_name(element));
}

namespace {
// The pipeline types that never play the part of a child of a debias run; the other part's
// types are refused as well. A feature leak pipeline leaves a list of leakage findings where the
// debias KPIs read the issue table of a bias source identification.
const char* const NEVER_CHILDREN[] = {"data", "infer-protected", "debias", "evaluate-debias", "EDA"};
// Refused only when the part is identification, in addition to NEVER_CHILDREN.
const char* const NOT_IDENTIFYING[] = {"repair", "identify-feature-leak", "identify-feature-leak-auto"};
// Refused only when the part is repair, in addition to NEVER_CHILDREN.
const char* const NOT_REPAIRING[] = {"identify", "identify-feature-leak", "identify-feature-leak-auto"};

// A linear search comparing the type with each name by equality. A TYPE of None, or any value
// equal to none of the names, is not among them.
bool type_among(py::handle type, const char* const* types, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (equal(type, py::str(types[i]))) return true;
    return false;
}
}  // namespace

// Steps and other non-Pipeline elements pass once check_element accepts them; only a Pipeline's
// TYPE is examined. For example, TYPE "repair" given as identify_pipeline is refused, and so is
// TYPE "identify" given as repair_pipeline. A pipeline without a TYPE attribute reads None and is
// accepted for either part.
void check_child(py::handle element, const char* name, Child part) {
    check_element(element, name);
    if (!given(element) || !is_instance(element, pipeline_class())) return;
    py::object type = py::getattr(element, "TYPE", py::none());
    const bool identify = part == Child::IDENTIFY;
    const bool refused = type_among(type, NEVER_CHILDREN, std::size(NEVER_CHILDREN)) ||
                         (identify ? type_among(type, NOT_IDENTIFYING, std::size(NOT_IDENTIFYING))
                                   : type_among(type, NOT_REPAIRING, std::size(NOT_REPAIRING)));
    if (refused)
        raise_type_error(std::string("'") + name + "' must be " +
                         (identify ? "a bias source identification pipeline (IdentifyBiasSources or "
                                     "IdentifyBiasSourcesAuto)"
                                   : "a repair pipeline (RepairResamplePipeline)") +
                         ", a Pipeline of steps or a Step, not " + type_name(element));
}

// Unlike the other checks, only None counts as absent: steps=[] passes, while a falsy non-list
// such as 0 is refused with "not int". Items are counted from 0, so [FitModelStep(...), "x"] fails
// with "item 1 is str".
void check_steps(py::handle steps) {
    if (steps.is_none()) return;
    if (!PyList_Check(steps.ptr()) && !PyTuple_Check(steps.ptr()))
        raise_type_error("'steps' must be a list of Steps and Pipelines, not " + type_name(steps));
    Py_ssize_t i = 0;
    for (py::handle element : steps) {
        if (!is_element(element))
            raise_type_error("'steps' must be a list of Steps and Pipelines; item " + std::to_string(i) + " is " +
                             type_name(element));
        ++i;
    }
}

}  // namespace pipeline_args

// Imports the steps and pipeline modules before building the class. It gives DataPipeline the
// metaclass of Pipeline so the two agree, and keeps the class for super() before attaching
// annotations to the built class's functions.
void init_pipelines_data_pipeline(py::module_& m) {
    require_module("quelvo_core.pipelines.steps");
    py::object pipeline = require_module("quelvo_core.pipeline").attr("Pipeline");

    // The objects default to None and refit to False; init's given() treats each None as absent.
    static const Signature init_sig("DataPipeline.__init__",
                                    {Param("self"), Param("dataset_loader", none()), Param("dataset", none()),
                                     Param("bias_params", none()), Param("model", none()), Param("metrics", none()),
                                     Param("store", none()), Param("steps", none()), Param("refit", false)},
                                    false, true);
    auto sig = [](const char* name) { return Signature(std::string("DataPipeline.") + name, {Param("self")}); };

    ClassDef cd(m, "DataPipeline");
    cd.base(pipeline)
        .metaclass(py::type::handle_of(pipeline))
        .doc("The Data Pipeline")
        .attr("TYPE", py::str("data"))
        .method("__init__", init_sig, init, INIT_DOC)
        .method("init_steps", sig("init_steps"), init_steps)
        .method("get_dataset", sig("get_dataset"),
                [](Bound& a) -> py::object { return a["self"].attr("store").attr("dataset"); })
        .method(
            "get_debias_params_all", sig("get_debias_params_all"),
            [](Bound& a) -> py::object { return a["self"].attr("store").attr("bias_params"); },
            "used to return all bias params artefacts in project")
        .method(
            "get_debias_params_by_key",
            Signature("DataPipeline.get_debias_params_by_key", {Param("self"), Param("key")}),
            [](Bound&) -> py::object { return py::none(); }, "used to return bias params artefacts logged by Name");
    add_model_accessors(cd, "DataPipeline");
    cd.method(
        "auto_debias", sig("auto_debias"), [](Bound&) -> py::object { return py::none(); },
        "Default place to generate \"Quelvolab\" default Debiase Pipeline");
    py::object cls = cd.build();
    // inc_ref keeps the class alive through g_data_pipeline independently of the local cls.
    g_data_pipeline = cls.inc_ref().ptr();

    // Declared types, for documentation and introspection only.
    py::dict init_ann;
    init_ann["dataset_loader"] = require_module("quelvo_core.dataset_loader").attr("DatasetLoader");
    init_ann["dataset"] = require_module("quelvo_core.dataset").attr("Dataset");
    init_ann["bias_params"] = require_module("quelvo_core.biasparams").attr("BiasParams");
    init_ann["model"] = require_module("quelvo_core.model").attr("Model");
    init_ann["metrics"] = builtins().attr("list");
    init_ann["store"] = require_module("quelvo_core.store").attr("Store");
    init_ann["steps"] = builtins().attr("list");
    init_ann["refit"] = builtins().attr("bool");
    cls.attr("__dict__")["__init__"].attr("__dict__")["__annotations__"] = init_ann;
    py::dict model_ann;
    // get_model is annotated as returning Model, the same class used for the model parameter.
    model_ann["return"] = init_ann["model"];
    cls.attr("__dict__")["get_model"].attr("__dict__")["__annotations__"] = model_ann;
}

}  // namespace qv
