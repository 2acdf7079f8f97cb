// scikit-learn's part of the list, second half: the linear models, support vector machines,
// naive Bayes, multi-layer perceptrons, discriminant analysis and dummy classifier that a model
// wrapper is likely to hold, and the preprocessing, pipelines and column transformers they
// carry.
#include "quelvo_core/db/loaded_state.h"
#include "quelvo_core/db/list_sklearn.h"
#include "quelvo_core/db/stored_list.h"

namespace qv::stored {

namespace {

const Listed sklearn[] = {
    {.names = "sklearn.linear_model._logistic:LogisticRegression", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.linear_model._ridge:RidgeClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.linear_model._stochastic_gradient:SGDClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.discriminant_analysis:LinearDiscriminantAnalysis", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.naive_bayes:GaussianNB", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.naive_bayes:BernoulliNB", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.naive_bayes:MultinomialNB", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.svm._classes:SVC", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.svm._classes:LinearSVC", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.neural_network._multilayer_perceptron:MLPClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.neural_network._stochastic_optimizers:AdamOptimizer", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.neural_network._stochastic_optimizers:SGDOptimizer", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.dummy:DummyClassifier", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.pipeline:Pipeline", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.compose._column_transformer:ColumnTransformer", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.preprocessing._data:StandardScaler", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.preprocessing._data:MinMaxScaler", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.preprocessing._encoders:OneHotEncoder", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.preprocessing._encoders:OrdinalEncoder", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.preprocessing._function_transformer:FunctionTransformer", .roles = MADE,
     .after = estimator_after},
    {.names = "sklearn.preprocessing._label:LabelEncoder", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.preprocessing._label:LabelBinarizer", .roles = MADE, .after = estimator_after},
    {.names = "sklearn.impute._base:SimpleImputer", .roles = MADE, .after = estimator_after},
};

}  // namespace

std::span<const Listed> sklearn_model_list() { return sklearn; }

}  // namespace qv::stored
