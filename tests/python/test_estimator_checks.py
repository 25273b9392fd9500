"""scikit-learn's own estimator checks on both estimators."""

from sklearn.utils.estimator_checks import parametrize_with_checks

from pexil import PexilClassifier, PexilRegressor

# The checks that cannot pass, with the reason. Both come from how the core
# grows trees, which is defined behaviour and not a defect of the estimators.
WEIGHTS_ARE_NOT_REPETITIONS = (
    "an integer sample weight is not the same as repeating the row: the core's "
    "min_samples_leaf and min_samples_split count rows whatever their weight, and "
    "every cut is placed halfway between neighbouring rows, zero-weight rows included"
)


def expected_failed_checks(estimator):
    return {"check_sample_weight_equivalence_on_dense_data": WEIGHTS_ARE_NOT_REPETITIONS}


@parametrize_with_checks([PexilClassifier(), PexilRegressor()],
                         expected_failed_checks=expected_failed_checks, xfail_strict=True)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)
